// I/O commands: data round trips through every PRP shape, and the status of every bad command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core_machine.h"
#include "nvme_driver.h"
#include "random_bytes.h"

namespace nvme_test {
namespace {

namespace io = nvme::io;
using nvme::kPageSize;

// Parameterised on whether the queues are mapped or copied through guest-memory calls.
class IoCommands : public ::testing::TestWithParam<bool> {
 protected:
  IoCommands() : machine(CoreMachine::Options{16 << 20, 4 << 20, GetParam()}) {}
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 64, 1), Status::kSuccess);
  }
  Status Io(SubmissionEntry entry) { return driver.Execute(1, entry); }
  const uint8_t* Namespace(uint64_t lba) { return machine.storage().bytes() + lba * 512; }

  CoreMachine machine;
  NvmeDriver driver{machine};
};

TEST_P(IoCommands, DataRoundTripsThroughEveryPrpShape) {
  struct Case {
    const char* name;
    uint64_t buffer_offset;  // within its first page
    uint32_t blocks;
    uint32_t list_room;  // entries that fit in the first PRP list page
  };
  const Case cases[] = {
      {"one block in one page", 0, 1, 512},
      {"one page, PRP2 unused", 0, 8, 512},
      {"two pages by PRP2", 0, 16, 512},
      {"crossing into a second page from an odd offset", 0x604, 8, 512},
      {"a PRP list", 0, 64, 512},
      {"a PRP list from an offset", 0x204, 63, 512},
      {"a chained PRP list", 0, 128, 5},
      {"a list page holding only the chain pointer", 0x10, 100, 1},
      {"the largest transfer, chained", 0, 1024, 2},
  };
  uint64_t lba = 0;
  for (const Case& c : cases) {
    driver.set_prp_list_room(c.list_room);
    const uint32_t bytes = c.blocks * 512;
    const uint64_t source = driver.pages().Take(c.blocks / 8 + 2) + c.buffer_offset;
    const uint64_t target = driver.pages().Take(c.blocks / 8 + 2) + c.buffer_offset;
    const auto data = RandomBytes(bytes, c.blocks);
    machine.RamWrite(source, data.data(), bytes);
    ASSERT_EQ(Io(driver.ReadWriteCommand(io::kWrite, lba, c.blocks, source)), Status::kSuccess) << c.name;
    EXPECT_EQ(std::memcmp(Namespace(lba), data.data(), bytes), 0) << c.name << ": namespace holds the data";
    ASSERT_EQ(Io(driver.ReadWriteCommand(io::kRead, lba, c.blocks, target)), Status::kSuccess) << c.name;
    std::vector<uint8_t> back(bytes);
    machine.RamRead(target, back.data(), bytes);
    EXPECT_EQ(back, data) << c.name;
    lba += c.blocks;
  }
}

TEST_P(IoCommands, ScatteredPagesAreReadInListOrder) {
  // The list names pages in reverse order: the data must land in that order, not by address.
  const uint64_t pages = driver.pages().Take(4);
  const uint64_t list = driver.pages().Take();
  const uint64_t entries[] = {pages + 2 * kPageSize, pages + kPageSize};
  machine.RamWrite(list, entries, sizeof entries);
  const auto data = RandomBytes(3 * kPageSize, 3);
  std::memcpy(machine.storage().bytes(), data.data(), data.size());
  SubmissionEntry read = Command(io::kRead, 1, 0, 0, 23);
  read.prp1 = pages + 3 * kPageSize;
  read.prp2 = list;
  ASSERT_EQ(Io(read), Status::kSuccess);
  std::vector<uint8_t> back(kPageSize);
  const uint64_t order[] = {pages + 3 * kPageSize, pages + 2 * kPageSize, pages + kPageSize};
  for (int i = 0; i < 3; ++i) {
    machine.RamRead(order[i], back.data(), kPageSize);
    EXPECT_EQ(std::memcmp(back.data(), data.data() + i * kPageSize, kPageSize), 0) << "page " << i;
  }
}

TEST_P(IoCommands, BadCommandsGetTheirStatusAndLeaveTheNamespaceAlone) {
  const uint64_t buffer = driver.pages().Take(4);
  const uint64_t ram = machine.RamSize();
  const uint64_t last_block = machine.controller().block_count() - 1;
  auto write = [&](uint64_t lba, uint32_t blocks) { return driver.ReadWriteCommand(io::kWrite, lba, blocks, buffer); };
  auto with = [](SubmissionEntry entry, auto change) {
    change(entry);
    return entry;
  };
  const uint64_t bad_list = driver.pages().Take();
  const uint64_t misaligned_entries[] = {buffer + kPageSize + 8, buffer + 2 * kPageSize};
  machine.RamWrite(bad_list, misaligned_entries, sizeof misaligned_entries);
  const uint64_t outside_entries[] = {buffer + kPageSize, ram};
  const uint64_t outside_list = driver.pages().Take();
  machine.RamWrite(outside_list, outside_entries, sizeof outside_entries);

  struct Case {
    const char* name;
    SubmissionEntry entry;
    Status expected;
  };
  const Case cases[] = {
      {"an unknown opcode", Command(0x7E, 1), Status::kInvalidOpcode},
      {"Compare is not offered", Command(0x05, 1), Status::kInvalidOpcode},
      {"namespace 0", with(write(0, 1), [](auto& e) { e.nsid = 0; }), Status::kInvalidNamespace},
      {"namespace 2", with(write(0, 1), [](auto& e) { e.nsid = 2; }), Status::kInvalidNamespace},
      {"broadcast write", with(write(0, 1), [](auto& e) { e.nsid = 0xFFFFFFFF; }), Status::kInvalidNamespace},
      {"the block after the last", write(last_block + 1, 1), Status::kLbaOutOfRange},
      {"running past the last block", write(last_block, 2), Status::kLbaOutOfRange},
      {"a starting block that wraps around", write(~0ull, 2), Status::kLbaOutOfRange},
      {"above the largest transfer", Command(io::kWrite, 1, 0, 0, 1024), Status::kInvalidField},
      {"PRP1 not dword aligned", with(write(0, 1), [](auto& e) { e.prp1 += 2; }), Status::kInvalidPrpOffset},
      {"PRP2 with an offset as a second page", with(write(0, 16), [](auto& e) { e.prp2 += 0x200; }),
       Status::kInvalidPrpOffset},
      {"a PRP list not qword aligned", with(write(0, 24), [](auto& e) { e.prp2 += 4; }), Status::kInvalidPrpOffset},
      {"a PRP list entry with an offset", with(write(0, 24), [&](auto& e) { e.prp2 = bad_list; }),
       Status::kInvalidPrpOffset},
      {"data outside guest memory", with(write(0, 1), [&](auto& e) { e.prp1 = ram; }), Status::kDataTransferError},
      {"data running out of guest memory", with(write(0, 16), [&](auto& e) { e.prp1 = ram - kPageSize; e.prp2 = ram; }),
       Status::kDataTransferError},
      {"a PRP list outside guest memory", with(write(0, 24), [&](auto& e) { e.prp2 = ram + 8; }),
       Status::kDataTransferError},
      {"a PRP list entry outside guest memory", with(write(0, 24), [&](auto& e) { e.prp2 = outside_list; }),
       Status::kDataTransferError},
      {"a scatter-gather list", with(write(0, 1), [](auto& e) { e.flags = 0x40; }), Status::kInvalidField},
      {"Write Zeroes past the end", Command(io::kWriteZeroes, 1, static_cast<uint32_t>(last_block), 0, 1),
       Status::kLbaOutOfRange},
  };
  // The namespace starts with the buffer's bytes: a failed transfer may leave part of its own
  // range written (as on any disk), which then changes nothing, while a write of other bytes or
  // to other blocks shows.
  const auto junk = RandomBytes(4 * kPageSize, 99);
  machine.RamWrite(buffer, junk.data(), static_cast<uint32_t>(junk.size()));
  std::memcpy(machine.storage().bytes(), junk.data(), junk.size());
  const std::vector<uint8_t> before(machine.storage().bytes(), machine.storage().bytes() + machine.storage().size_in_bytes());
  for (const Case& c : cases) EXPECT_EQ(Io(c.entry), c.expected) << c.name;
  const std::vector<uint8_t> after(machine.storage().bytes(), machine.storage().bytes() + machine.storage().size_in_bytes());
  EXPECT_TRUE(before == after) << "a refused command wrote to the namespace";
}

TEST_P(IoCommands, WriteZeroesClearsExactlyItsBlocks) {
  std::memset(machine.storage().bytes(), 0xAB, 64 * 512);
  ASSERT_EQ(Io(Command(io::kWriteZeroes, 1, 10, 0, 3)), Status::kSuccess);
  EXPECT_EQ(Namespace(9)[511], 0xAB);
  EXPECT_TRUE(std::all_of(Namespace(10), Namespace(14), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Namespace(14)[0], 0xAB);
}

TEST_P(IoCommands, DatasetManagementChecksEveryRange) {
  struct Range {
    uint32_t attributes;
    uint32_t blocks;
    uint64_t first;
  };
  static_assert(sizeof(Range) == 16);
  const uint64_t list = driver.pages().Take();
  const uint64_t blocks = machine.controller().block_count();
  auto deallocate = [&](std::vector<Range> ranges) {
    machine.RamWrite(list, ranges.data(), static_cast<uint32_t>(ranges.size() * sizeof(Range)));
    SubmissionEntry entry = Command(io::kDatasetManagement, 1, static_cast<uint32_t>(ranges.size() - 1), 1u << 2);
    entry.prp1 = list;
    return Io(entry);
  };
  EXPECT_EQ(deallocate({{0, 8, 0}, {0, 16, blocks - 16}}), Status::kSuccess);
  EXPECT_EQ(deallocate({{0, 8, 0}, {0, 17, blocks - 16}}), Status::kLbaOutOfRange);
  EXPECT_EQ(deallocate({{0, 0, blocks + 5}}), Status::kSuccess) << "an empty range names no block";
  SubmissionEntry outside = Command(io::kDatasetManagement, 1, 0, 1u << 2);
  outside.prp1 = machine.RamSize();
  EXPECT_EQ(Io(outside), Status::kDataTransferError);
}

TEST_P(IoCommands, FlushAcceptsTheNamespaceAndTheBroadcastId) {
  EXPECT_EQ(Io(Command(io::kFlush, 1)), Status::kSuccess);
  EXPECT_EQ(Io(Command(io::kFlush, 0xFFFFFFFF)), Status::kSuccess);
  EXPECT_EQ(Io(Command(io::kFlush, 3)), Status::kInvalidNamespace);
}

INSTANTIATE_TEST_SUITE_P(QueuesMappedOrCopied, IoCommands, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& queues) { return queues.param ? "Mapped" : "Copied"; });

}  // namespace
}  // namespace nvme_test
