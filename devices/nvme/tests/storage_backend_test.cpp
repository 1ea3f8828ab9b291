// The controller over a storage backend with no bytes(): each I/O command becomes the backend
// calls it stands for, and a failing backend becomes an Internal Error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <libostrel/nvme/memory_backend.h>

#include "core_machine.h"
#include "nvme_driver.h"
#include "random_bytes.h"
#include "recording_backend.h"

namespace nvme_test {
namespace {

namespace io = nvme::io;

using Calls = std::vector<RecordingBackend::Call>;

class StorageBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 64, 1), Status::kSuccess);
    backend.calls.clear();
  }
  Status Io(const SubmissionEntry& entry) { return driver.Execute(1, entry); }
  // Dataset Management over (first block, count) ranges, with the given attributes in CDW11.
  SubmissionEntry DatasetManagement(const std::vector<std::pair<uint64_t, uint32_t>>& ranges, uint32_t attributes) {
    std::vector<uint8_t> list(ranges.size() * 16);
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::memcpy(list.data() + i * 16 + 4, &ranges[i].second, 4);
      std::memcpy(list.data() + i * 16 + 8, &ranges[i].first, 8);
    }
    const uint64_t page = driver.pages().Take();
    machine.RamWrite(page, list.data(), static_cast<uint32_t>(list.size()));
    SubmissionEntry entry = Command(io::kDatasetManagement, 1, static_cast<uint32_t>(ranges.size() - 1), attributes);
    entry.prp1 = page;
    return entry;
  }

  RecordingBackend backend{2048};
  CoreMachine machine{CoreMachine::Options{.storage = &backend}};
  NvmeDriver driver{machine};
};

TEST_F(StorageBackendTest, ReadsAndWritesGoThroughTheBackendInBlocks) {
  const uint64_t source = driver.pages().Take(3) + 0x200;
  const uint64_t target = driver.pages().Take(3) + 0x200;
  const auto data = RandomBytes(16 * 512, 7);
  machine.RamWrite(source, data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_EQ(Io(driver.ReadWriteCommand(io::kWrite, 100, 16, source)), Status::kSuccess);
  ASSERT_EQ(Io(driver.ReadWriteCommand(io::kRead, 100, 16, target)), Status::kSuccess);
  EXPECT_EQ(backend.calls, (Calls{{"write", 100, 16}, {"read", 100, 16}}));
  EXPECT_EQ(std::memcmp(backend.block(100), data.data(), data.size()), 0) << "the backend holds the data";
  std::vector<uint8_t> back(data.size());
  machine.RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, data);
}

TEST_F(StorageBackendTest, WriteZeroesWritesZerosToExactlyItsBlocks) {
  const auto junk = RandomBytes(400 * 512, 8);
  const uint64_t buffer = driver.pages().Take(51);
  machine.RamWrite(buffer, junk.data(), 256 * 512);
  ASSERT_EQ(Io(driver.ReadWriteCommand(io::kWrite, 0, 256, buffer)), Status::kSuccess);
  machine.RamWrite(buffer, junk.data() + 256 * 512, 144 * 512);
  ASSERT_EQ(Io(driver.ReadWriteCommand(io::kWrite, 256, 144, buffer)), Status::kSuccess);
  backend.calls.clear();

  // 300 blocks: more than one stretch of zeros.
  ASSERT_EQ(Io(Command(io::kWriteZeroes, 1, 50, 0, 299)), Status::kSuccess);
  uint64_t next = 50;
  for (const auto& call : backend.calls) {
    EXPECT_EQ(call.what, "write");
    EXPECT_EQ(call.first_block, next) << "stretches follow each other";
    next += call.blocks;
  }
  EXPECT_EQ(next, 350u);
  EXPECT_EQ(std::memcmp(backend.block(49), junk.data() + 49 * 512, 512), 0) << "the block before is kept";
  EXPECT_TRUE(std::all_of(backend.block(50), backend.block(350), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(backend.block(350), junk.data() + 350 * 512, 512), 0) << "the block after is kept";
}

TEST_F(StorageBackendTest, DatasetManagementDeallocatesOnlyWhenAsked) {
  const uint32_t kDeallocate = 1u << 2;
  ASSERT_EQ(Io(DatasetManagement({{8, 4}, {0, 0}, {2000, 48}}, kDeallocate)), Status::kSuccess);
  EXPECT_EQ(backend.calls, (Calls{{"deallocate", 8, 4}, {"deallocate", 2000, 48}})) << "the empty range is skipped";
  backend.calls.clear();
  ASSERT_EQ(Io(DatasetManagement({{8, 4}}, 0x3)), Status::kSuccess) << "read and write hints only";
  EXPECT_TRUE(backend.calls.empty());
  ASSERT_EQ(Io(DatasetManagement({{8, 4}, {2040, 9}}, kDeallocate)), Status::kLbaOutOfRange);
  EXPECT_TRUE(backend.calls.empty()) << "a list with a bad range deallocates nothing";
}

TEST_F(StorageBackendTest, FlushAndShutdownFlushTheBackend) {
  ASSERT_EQ(Io(Command(io::kFlush, 1)), Status::kSuccess);
  EXPECT_EQ(backend.calls, (Calls{{"flush"}}));
  ASSERT_TRUE(driver.Shutdown());
  EXPECT_EQ(backend.calls, (Calls{{"flush"}, {"flush"}}));
}

TEST_F(StorageBackendTest, AFailingBackendGivesInternalError) {
  const uint64_t buffer = driver.pages().Take();
  struct Case {
    const char* name;
    SubmissionEntry entry;
  };
  const Case cases[] = {
      {"read", driver.ReadWriteCommand(io::kRead, 0, 8, buffer)},
      {"write", driver.ReadWriteCommand(io::kWrite, 0, 8, buffer)},
      {"write zeroes", Command(io::kWriteZeroes, 1, 0, 0, 7)},
      {"flush", Command(io::kFlush, 1)},
      {"deallocate", DatasetManagement({{0, 8}}, 1u << 2)},
  };
  backend.failing = true;
  for (const Case& c : cases) EXPECT_EQ(Io(c.entry), Status::kInternalError) << c.name;
}

TEST(StorageBackendBlockSize, OnlyBlocksOf512And4096BytesMakeANamespace) {
  for (const auto& [block_size, served] : {std::pair{512u, 64u}, {4096u, 64u}, {1024u, 0u}, {2048u, 0u}}) {
    RecordingBackend backend(64, block_size);
    CoreMachine machine{CoreMachine::Options{.storage = &backend}};
    EXPECT_EQ(machine.controller().block_count(), served) << block_size;
  }
}

// A namespace of 4 KiB blocks: its LBA format says so, commands count 4 KiB blocks, and the
// transfer limit (in memory pages, not blocks) holds 128 of them.
// The in-memory fast path with 4 KiB blocks: DMA straight to and from the bytes at 4 KiB per
// block, and Write Zeroes as a memset of whole 4 KiB blocks.
TEST(StorageBackendBlockSize, FourKibBlocksInMemoryTakeTheFastPath) {
  nvme::MemoryBackend backend(64, 4096);
  CoreMachine machine{CoreMachine::Options{.storage = &backend}};
  NvmeDriver driver{machine};
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  EXPECT_EQ(machine.controller().block_count(), 64u);
  const auto data = RandomBytes(3 * 4096, 41);
  const uint64_t source = driver.pages().Take(4) + 0x80;
  machine.RamWrite(source, data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_EQ(driver.Execute(1, driver.ReadWriteCommand(io::kWrite, 10, 3, source, 4096)), Status::kSuccess);
  EXPECT_EQ(std::memcmp(backend.bytes() + 10 * 4096, data.data(), data.size()), 0);
  ASSERT_EQ(driver.Execute(1, Command(io::kWriteZeroes, 1, 11, 0, 0)), Status::kSuccess);
  EXPECT_TRUE(std::all_of(backend.bytes() + 11 * 4096, backend.bytes() + 12 * 4096, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(backend.bytes() + 12 * 4096, data.data() + 2 * 4096, 4096), 0) << "the next block is kept";
  const uint64_t target = driver.pages().Take(4);
  ASSERT_EQ(driver.Execute(1, driver.ReadWriteCommand(io::kRead, 10, 1, target, 4096)), Status::kSuccess);
  std::vector<uint8_t> back(4096);
  machine.RamRead(target, back.data(), 4096);
  EXPECT_EQ(std::memcmp(back.data(), data.data(), 4096), 0);
}

TEST(StorageBackendBlockSize, FourKibBlocksAreServedAsTheirOwnLbaFormat) {
  RecordingBackend backend(256, 4096);
  CoreMachine machine{CoreMachine::Options{.storage = &backend}};
  NvmeDriver driver{machine};
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  std::vector<uint8_t> identity;
  ASSERT_EQ(driver.Identify(0, 1, identity), Status::kSuccess);
  uint64_t size = 0;
  std::memcpy(&size, identity.data(), 8);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ((identity[128 + 2]), 12) << "LBA format 0: 2^12-byte blocks";

  const auto data = RandomBytes(128 * 4096, 31);
  const uint64_t source = driver.pages().Take(129);
  const uint64_t target = driver.pages().Take(129);
  machine.RamWrite(source, data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_EQ(driver.Execute(1, driver.ReadWriteCommand(io::kWrite, 100, 128, source, 4096)), Status::kSuccess);
  ASSERT_EQ(driver.Execute(1, driver.ReadWriteCommand(io::kRead, 100, 128, target, 4096)), Status::kSuccess);
  EXPECT_EQ(backend.calls, (Calls{{"write", 100, 128}, {"read", 100, 128}}));
  EXPECT_EQ(std::memcmp(backend.block(100), data.data(), data.size()), 0);
  std::vector<uint8_t> back(data.size());
  machine.RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(driver.Execute(1, driver.ReadWriteCommand(io::kRead, 0, 129, target, 4096)), Status::kInvalidField)
      << "129 blocks of 4 KiB pass the 512 KiB transfer limit";
  EXPECT_EQ(driver.Execute(1, driver.ReadWriteCommand(io::kRead, 250, 7, target, 4096)), Status::kLbaOutOfRange);
}

}  // namespace
}  // namespace nvme_test
