// The file backend on its own: what it states, many requests in flight landing in the file,
// zeroes and deallocation, a short file's failure kind, and a destruction that waits for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <libostrel/nvme/file_backend.h>

#include "random_bytes.h"

namespace nvme_test {
namespace {

using nvme::FileBackend;
using nvme::StorageOperation;
using nvme::StorageRequest;
using nvme::StorageResult;

#if defined(_WIN32)
constexpr bool kDeallocates = false;
#else
constexpr bool kDeallocates = true;
#endif

// Counts the requests that ended and keeps each one's result by its tag.
class Completions final : public nvme::StorageCompletion {
 public:
  void StorageRequestCompleted(StorageRequest& request, StorageResult result) noexcept override {
    std::lock_guard lock(mutex_);
    results_.emplace_back(request.tag, result);
    ended_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(20), [&] { return results_.size() >= count; });
  }
  std::vector<std::pair<uint64_t, StorageResult>> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(results_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::pair<uint64_t, StorageResult>> results_;
};

class FileBackendTest : public ::testing::Test {
 protected:
  void TearDown() override {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void Open(uint64_t blocks, FileBackend::Options options = {}) {
    backend_ = FileBackend::Open(path_.string(), blocks, options);
    ASSERT_NE(backend_, nullptr);
  }
  StorageRequest Request(StorageOperation operation, uint64_t first, uint64_t count, std::span<uint8_t> data = {},
                         bool fua = false, uint64_t tag = 0) {
    StorageRequest request;
    request.operation = operation;
    request.first_block = first;
    request.block_count = count;
    request.data = data;
    request.fua = fua;
    request.completion = &completions_;
    request.tag = tag;
    return request;
  }
  // Submits and unplugs one request and answers how it ended.
  StorageResult Run(StorageRequest request) {
    backend_->Submit(request);
    backend_->Unplug();
    if (!completions_.WaitFor(1)) return StorageResult::kInternal;
    return completions_.Take().front().second;
  }
  std::vector<uint8_t> FileBytes() {
    std::ifstream file(path_, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  const std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("nvme_file_backend_test_" + std::to_string(std::random_device()()));
  Completions completions_;
  std::unique_ptr<FileBackend> backend_;
};

TEST_F(FileBackendTest, StatesItsBlocksItsCacheAndWhatItOffers) {
  struct Case {
    const char* name;
    FileBackend::Options options;
    uint32_t block_size;
    bool volatile_cache;
  };
  const Case cases[] = {
      {"default: the file in the OS's cache, flushed on Flush", {}, 512, true},
      {"written through: no volatile cache", {.block_size = 512, .write_through = true}, 512, false},
      {"4 KiB blocks", {.block_size = 4096, .write_through = false}, 4096, true},
  };
  for (const Case& c : cases) {
    Open(64, c.options);
    const nvme::StorageProperties properties = backend_->properties();
    EXPECT_EQ(properties.block_size, c.block_size) << c.name;
    EXPECT_EQ(properties.block_count, 64u) << c.name;
    EXPECT_EQ(properties.volatile_write_cache, c.volatile_cache) << c.name;
    EXPECT_TRUE(properties.honours_fua) << c.name;
    EXPECT_TRUE(properties.write_zeroes) << c.name;
    EXPECT_EQ(properties.deallocate, kDeallocates) << c.name;
    backend_.reset();
    EXPECT_GE(std::filesystem::file_size(path_), 64u * c.block_size) << c.name << ": the file sized";
    std::filesystem::remove(path_);
  }
}

TEST_F(FileBackendTest, OpenRefusesSizesAndPlacesItCannotServe) {
  struct Case {
    const char* name;
    std::string path;
    uint64_t blocks;
    uint32_t block_size;
  };
  const Case cases[] = {
      {"no blocks", path_.string(), 0, 512},
      {"1 KiB blocks", path_.string(), 64, 1024},
      {"more bytes than 64 bits count", path_.string(), (uint64_t{1} << 55) + 1, 512},
      {"a folder that does not exist", (path_ / "missing" / "disk.img").string(), 64, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileBackend::Open(c.path, c.blocks, {.block_size = c.block_size}), nullptr) << c.name;
  }
}

// Every write and read of a batch is in flight at once, some writes with FUA; the data lands in
// the file where the blocks say, for either block size.
TEST_F(FileBackendTest, ManyRequestsInFlightLandWhereTheirBlocksSay) {
  for (const uint32_t block_size : {512u, 4096u}) {
    constexpr uint32_t kRequests = 300;
    constexpr uint32_t kBlocksEach = 2;
    const uint32_t bytes_each = kBlocksEach * block_size;
    Open(kRequests * kBlocksEach * 2, {.block_size = block_size});
    std::vector<std::vector<uint8_t>> written(kRequests);
    std::vector<StorageRequest> requests(kRequests);
    for (uint32_t i = 0; i < kRequests; ++i) {
      written[i] = RandomBytes(bytes_each, i + block_size);
      // Every other slot, in a shuffled order of submission.
      requests[i] = Request(StorageOperation::kWrite, uint64_t{(i * 7) % kRequests} * 2 * kBlocksEach, kBlocksEach,
                            written[i], i % 5 == 0, i);
      backend_->Submit(requests[i]);
      if (i % 64 == 63) backend_->Unplug();
    }
    backend_->Unplug();
    ASSERT_TRUE(completions_.WaitFor(kRequests)) << block_size;
    for (const auto& [tag, result] : completions_.Take()) EXPECT_EQ(result, StorageResult::kOk) << "write " << tag;
    ASSERT_EQ(Run(Request(StorageOperation::kFlush, 0, 0)), StorageResult::kOk);

    std::vector<std::vector<uint8_t>> back(kRequests, std::vector<uint8_t>(bytes_each));
    for (uint32_t i = 0; i < kRequests; ++i) {
      requests[i] = Request(StorageOperation::kRead, requests[i].first_block, kBlocksEach, back[i], false, i);
      backend_->Submit(requests[i]);
    }
    backend_->Unplug();
    ASSERT_TRUE(completions_.WaitFor(kRequests)) << block_size;
    for (const auto& [tag, result] : completions_.Take()) EXPECT_EQ(result, StorageResult::kOk) << "read " << tag;
    const std::vector<uint8_t> file = FileBytes();
    for (uint32_t i = 0; i < kRequests; ++i) {
      EXPECT_EQ(back[i], written[i]) << "read " << i << " of blocks of " << block_size;
      const uint64_t at = requests[i].first_block * block_size;
      ASSERT_GE(file.size(), at + bytes_each);
      EXPECT_TRUE(std::equal(written[i].begin(), written[i].end(), file.begin() + static_cast<ptrdiff_t>(at)))
          << "write " << i << " in the file";
    }
    backend_.reset();
    std::filesystem::remove(path_);
  }
}

TEST_F(FileBackendTest, WriteZeroesAndDeallocateLeaveBlocksThatReadAsZeros) {
  Open(4096);
  const auto pattern = RandomBytes(4096 * 512, 3);
  std::vector<uint8_t> data = pattern;
  ASSERT_EQ(Run(Request(StorageOperation::kWrite, 0, 4096, data)), StorageResult::kOk);
  ASSERT_EQ(Run(Request(StorageOperation::kWriteZeroes, 100, 900, {}, false)), StorageResult::kOk);
  ASSERT_EQ(Run(Request(StorageOperation::kWriteZeroes, 2000, 8, {}, true)), StorageResult::kOk) << "with FUA";
  if (kDeallocates) {
    ASSERT_EQ(Run(Request(StorageOperation::kDeallocate, 3000, 64)), StorageResult::kOk);
  }
  std::vector<uint8_t> back(4096 * 512);
  ASSERT_EQ(Run(Request(StorageOperation::kRead, 0, 4096, back)), StorageResult::kOk);
  const auto zero_from = [&](uint64_t first, uint64_t count) {
    return std::all_of(back.begin() + static_cast<ptrdiff_t>(first * 512),
                       back.begin() + static_cast<ptrdiff_t>((first + count) * 512), [](uint8_t b) { return b == 0; });
  };
  const auto kept = [&](uint64_t first, uint64_t count) {
    return std::equal(back.begin() + static_cast<ptrdiff_t>(first * 512),
                      back.begin() + static_cast<ptrdiff_t>((first + count) * 512),
                      pattern.begin() + static_cast<ptrdiff_t>(first * 512));
  };
  EXPECT_TRUE(kept(0, 100));
  EXPECT_TRUE(zero_from(100, 900));
  EXPECT_TRUE(kept(1000, 1000));
  EXPECT_TRUE(zero_from(2000, 8));
  EXPECT_TRUE(kept(2008, 992));
  if (kDeallocates) {
    EXPECT_TRUE(zero_from(3000, 64)) << "a punched hole reads as zeros";
  }
  EXPECT_TRUE(kept(3064, 1032));
}

// A file cut short behind the backend's back: a read of blocks that are gone is a media error,
// the kind the controller reports as Unrecovered Read Error.
TEST_F(FileBackendTest, AReadOfBlocksTheFileNoLongerHasIsAMediaError) {
  Open(64);
  std::filesystem::resize_file(path_, 8 * 512);
  std::vector<uint8_t> back(8 * 512);
  EXPECT_EQ(Run(Request(StorageOperation::kRead, 32, 8, back)), StorageResult::kMediaError);
  EXPECT_EQ(Run(Request(StorageOperation::kRead, 0, 8, back)), StorageResult::kOk) << "the blocks still there";
}

// Requests go to the operating system at Unplug, but one submitted after the last Unplug (the
// controller's next request for a command, made as another ends) is not held back for ever:
// alone it goes at once, behind others with the next completion.
TEST_F(FileBackendTest, ARequestWithoutItsUnplugStillEnds) {
  Open(64);
  std::vector<uint8_t> first(4096);
  std::vector<uint8_t> second(4096);
  StorageRequest alone = Request(StorageOperation::kRead, 0, 8, first, false, 1);
  backend_->Submit(alone);
  ASSERT_TRUE(completions_.WaitFor(1)) << "nothing in flight: it went without an Unplug";
  completions_.Take();
  StorageRequest leading = Request(StorageOperation::kRead, 8, 8, first, false, 2);
  StorageRequest following = Request(StorageOperation::kWrite, 16, 8, second, true, 3);
  backend_->Submit(leading);
  backend_->Unplug();
  backend_->Submit(following);
  ASSERT_TRUE(completions_.WaitFor(2)) << "the second went with the first one's completion at the latest";
}

// The controller destroys the backend only after its requests ended; the backend waits for any
// still in flight all the same, so none ends after it is gone.
TEST_F(FileBackendTest, DestructionWaitsForTheRequestsInFlight) {
  Open(1024);
  constexpr uint32_t kRequests = 200;
  std::vector<std::vector<uint8_t>> buffers(kRequests, std::vector<uint8_t>(4096));
  std::vector<StorageRequest> requests(kRequests);
  for (uint32_t i = 0; i < kRequests; ++i) {
    requests[i] = Request(i % 2 == 0 ? StorageOperation::kRead : StorageOperation::kWrite, (i % 128) * 8ull, 8,
                          buffers[i], false, i);
    backend_->Submit(requests[i]);
  }
  backend_.reset();
  EXPECT_EQ(completions_.Take().size(), kRequests);
}

}  // namespace
}  // namespace nvme_test
