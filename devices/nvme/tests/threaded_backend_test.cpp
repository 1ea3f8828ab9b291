// The adapters that serve a synchronous backend as an asynchronous one: calls that overlap on the
// pool (or keep to one at a time when the backend asks), and the fallbacks both adapters share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <libostrel/nvme/threaded_backend.h>

namespace nvme_test {
namespace {

using nvme::StorageOperation;
using nvme::StorageRequest;
using nvme::StorageResult;

// Counts the requests that ended and keeps their results.
class Completions final : public nvme::StorageCompletion {
 public:
  void StorageRequestCompleted(StorageRequest& request, StorageResult result) noexcept override {
    std::lock_guard lock(mutex_);
    results_.push_back({request.tag, result});
    ended_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.size() >= count; });
  }
  std::vector<std::pair<uint64_t, StorageResult>> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::pair<uint64_t, StorageResult>> results_;
};

// Reads wait until `together` of them are inside at once (or 10 s pass), so they end only if
// the adapter overlaps them; the most ever inside is kept.
class GatheringBackend final : public nvme::StorageBackend {
 public:
  GatheringBackend(uint32_t parallel, uint32_t together) : parallel_(parallel), together_(together) {}
  uint32_t block_size() const override { return 512; }
  uint64_t block_count() const override { return 1024; }
  uint32_t max_parallel_calls() const override { return parallel_; }
  bool Read(uint64_t, std::span<uint8_t>) override {
    std::unique_lock lock(mutex_);
    most_inside = std::max(most_inside, ++inside_);
    all_in_.notify_all();
    all_in_.wait_for(lock, std::chrono::seconds(10), [&] { return most_inside >= together_; });
    --inside_;
    return true;
  }
  bool Write(uint64_t, std::span<const uint8_t>) override { return true; }
  bool Flush() override { return true; }
  bool Deallocate(uint64_t, uint64_t) override { return true; }

  uint32_t most_inside = 0;  // under mutex_ while calls run; read after they end

 private:
  const uint32_t parallel_;
  const uint32_t together_;
  std::mutex mutex_;
  std::condition_variable all_in_;
  uint32_t inside_ = 0;
};

struct OverlapCase {
  const char* name;
  uint32_t parallel_calls;
  uint32_t requests;
  uint32_t expected_most_inside;
};

class ThreadedBackendOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(ThreadedBackendOverlap, RunsAsManyCallsAtOnceAsTheBackendTakes) {
  const OverlapCase& c = GetParam();
  GatheringBackend storage(c.parallel_calls, c.expected_most_inside);
  Completions completions;
  std::vector<uint8_t> buffer(512 * c.requests);
  std::vector<StorageRequest> requests(c.requests);
  {
    nvme::ThreadedBackend adapter(storage);
    for (uint32_t i = 0; i < c.requests; ++i) {
      requests[i].operation = StorageOperation::kRead;
      requests[i].first_block = i;
      requests[i].block_count = 1;
      requests[i].data = std::span(buffer.data() + 512 * i, 512);
      requests[i].completion = &completions;
      requests[i].tag = i;
      adapter.Submit(requests[i]);
    }
    ASSERT_TRUE(completions.WaitFor(c.requests));
  }
  EXPECT_EQ(storage.most_inside, c.expected_most_inside);
  for (const auto& [tag, result] : completions.results()) EXPECT_EQ(result, StorageResult::kOk) << tag;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadedBackendOverlap,
                         ::testing::Values(OverlapCase{"ThirtyTwoAtOnce", 32, 32, 32},
                                           OverlapCase{"CappedAtEight", 8, 32, 8},
                                           OverlapCase{"OneAtATime", 1, 6, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

// Records each call, with its FUA flag, and answers what a test sets.
class CallLog final : public nvme::StorageBackend {
 public:
  uint32_t block_size() const override { return 512; }
  uint64_t block_count() const override { return 1024; }
  bool Read(uint64_t, std::span<uint8_t>) override { return Log("read"); }
  bool Write(uint64_t first, std::span<const uint8_t> in) override {
    for (uint8_t byte : in) all_zero &= byte == 0;
    return Log("write " + std::to_string(first) + "+" + std::to_string(in.size() / 512));
  }
  bool Flush() override { return Log("flush"); }
  bool Deallocate(uint64_t, uint64_t) override { return Log("deallocate"); }
  bool honours_fua() const override { return takes_fua; }
  StorageResult WriteBlocks(uint64_t first, std::span<const uint8_t> in, bool fua) override {
    if (fua) Log("fua");
    return Write(first, in) ? write_result : StorageResult::kInternal;
  }
  StorageResult WriteZeroes(uint64_t, uint64_t) override {
    Log("zeroes");
    return zeroes_result;
  }
  StorageResult DeallocateBlocks(uint64_t, uint64_t) override {
    Log("deallocate");
    return deallocate_result;
  }

  bool takes_fua = false;
  StorageResult write_result = StorageResult::kOk;
  StorageResult zeroes_result = StorageResult::kUnsupported;
  StorageResult deallocate_result = StorageResult::kOk;
  bool all_zero = true;
  std::vector<std::string> calls;

 private:
  bool Log(std::string what) {
    calls.push_back(std::move(what));
    return true;
  }
};

struct FallbackCase {
  const char* name;
  StorageOperation operation;
  bool fua;
  uint64_t block_count;
  bool takes_fua;
  StorageResult write_result, zeroes_result, deallocate_result;
  std::vector<std::string> expected_calls;
  StorageResult expected;
};

class SynchronousServing : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SynchronousServing, MakesTheCallsTheRequestStandsFor) {
  const FallbackCase& c = GetParam();
  CallLog storage;
  storage.takes_fua = c.takes_fua;
  storage.write_result = c.write_result;
  storage.zeroes_result = c.zeroes_result;
  storage.deallocate_result = c.deallocate_result;
  std::vector<uint8_t> data(c.operation == StorageOperation::kWrite ? 512 * c.block_count : 0, 0);
  StorageRequest request;
  request.operation = c.operation;
  request.fua = c.fua;
  request.first_block = 8;
  request.block_count = c.block_count;
  request.data = data;
  Completions completions;
  request.completion = &completions;
  nvme::InlineBackend(storage).Submit(request);
  ASSERT_EQ(completions.results().size(), 1u) << "completed before Submit returned";
  EXPECT_EQ(completions.results()[0].second, c.expected);
  EXPECT_EQ(storage.calls, c.expected_calls);
  EXPECT_TRUE(storage.all_zero);
}

constexpr StorageResult kOk = StorageResult::kOk;
constexpr StorageResult kUnsupported = StorageResult::kUnsupported;
INSTANTIATE_TEST_SUITE_P(
    Cases, SynchronousServing,
    ::testing::Values(
        FallbackCase{"FuaWriteBecomesWriteAndFlush", StorageOperation::kWrite, true, 1, false, kOk, kOk, kOk,
                     {"write 8+1", "flush"}, kOk},
        FallbackCase{"FuaReachesABackendThatTakesIt", StorageOperation::kWrite, true, 1, true, kOk, kOk, kOk,
                     {"fua", "write 8+1"}, kOk},
        FallbackCase{"FailedFuaWriteIsNotFlushed", StorageOperation::kWrite, true, 1, false, StorageResult::kWriteFault,
                     kOk, kOk, {"write 8+1"}, StorageResult::kWriteFault},
        FallbackCase{"ZeroesWrittenWhereTheBackendHasNoWriteZeroes", StorageOperation::kWriteZeroes, false, 300, false,
                     kOk, kUnsupported, kOk, {"zeroes", "write 8+128", "write 136+128", "write 264+44"}, kOk},
        FallbackCase{"WriteZeroesTakenByTheBackend", StorageOperation::kWriteZeroes, false, 300, false, kOk, kOk, kOk,
                     {"zeroes"}, kOk},
        FallbackCase{"FuaWriteZeroesFlushes", StorageOperation::kWriteZeroes, true, 2, false, kOk, kOk, kOk,
                     {"zeroes", "flush"}, kOk},
        FallbackCase{"ZeroesFailureKindKept", StorageOperation::kWriteZeroes, false, 2, false, kOk,
                     StorageResult::kOutOfSpace, kOk, {"zeroes"}, StorageResult::kOutOfSpace},
        FallbackCase{"UnsupportedDeallocateIsAHintIgnored", StorageOperation::kDeallocate, false, 4, false, kOk, kOk,
                     kUnsupported, {"deallocate"}, kOk},
        FallbackCase{"FlushIsFlush", StorageOperation::kFlush, false, 0, false, kOk, kOk, kOk, {"flush"}, kOk}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SynchronousServing, FirstGenerationFailuresAreInternal) {
  // A backend of the four bool calls only: its false is an Internal Error whatever it was.
  class Failing final : public nvme::StorageBackend {
   public:
    uint32_t block_size() const override { return 4096; }
    uint64_t block_count() const override { return 8; }
    bool Read(uint64_t, std::span<uint8_t>) override { return false; }
    bool Write(uint64_t, std::span<const uint8_t>) override { return false; }
    bool Flush() override { return false; }
    bool Deallocate(uint64_t, uint64_t) override { return false; }
  } storage;
  const nvme::StorageProperties properties = nvme::SynchronousProperties(storage);
  EXPECT_EQ(properties.block_size, 4096u);
  EXPECT_EQ(properties.block_count, 8u);
  EXPECT_TRUE(properties.volatile_write_cache) << "a backend that says nothing may cache";
  std::vector<uint8_t> block(4096);
  for (const StorageOperation operation : {StorageOperation::kRead, StorageOperation::kWrite, StorageOperation::kFlush,
                                           StorageOperation::kDeallocate}) {
    StorageRequest request;
    request.operation = operation;
    request.block_count = 1;
    if (operation == StorageOperation::kRead || operation == StorageOperation::kWrite) request.data = block;
    EXPECT_EQ(nvme::ServeRequest(storage, request), StorageResult::kInternal) << static_cast<int>(operation);
  }
}

}  // namespace
}  // namespace nvme_test
