// What the controller asks of the storage for durability (FUA, flushes, the cache the guest
// turns off), what Identify says of the storage, and the status each kind of failure becomes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_machine.h"
#include "manual_backend.h"
#include "nvme_driver.h"

namespace nvme_test {
namespace {

namespace io = nvme::io;
namespace admin = nvme::admin;
namespace feature = nvme::feature;
using nvme::StorageOperation;
using nvme::StorageResult;
using Seen = ManualBackend::Seen;

// FUA is bit 30 of command dword 12 in the Write and Write Zeroes commands, so it can be ORed in
// beside the block count held in the low bits.
constexpr uint32_t kFua = 1u << 30;

// A storage of these properties behind a driver with one I/O queue pair.
struct Rig {
  // The checks here are EXPECT rather than ASSERT because ASSERT returns from the enclosing
  // function with a value-less return, which a constructor does not allow.
  explicit Rig(const nvme::StorageProperties& properties) : backend(properties) {
    EXPECT_TRUE(driver.Enable());
    EXPECT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  }
  // Places and rings one command; the storage has its first request afterwards.
  void Send(SubmissionEntry entry) {
    driver.Place(1, entry);
    driver.Ring(1);
  }
  // Ending a request in the backend does not by itself put a completion in the guest's queue, so
  // the controller is run first. An empty result means the command is still waiting on the
  // storage, which the tests use as a check of its own.
  std::optional<CompletionEntry> Completion() {
    machine.RunUntilIdle();
    return driver.Reap(1);
  }
  // The order of these members matters: the machine takes the backend's address and the driver
  // takes the machine, so each must be built before its user and destroyed after it.
  ManualBackend backend;
  CoreMachine machine{CoreMachine::Options{.backend = &backend}};
  NvmeDriver driver{machine};
};

// Starts from CachedDisk, so Write Zeroes and deallocation stay supported whatever the two flags
// say.
nvme::StorageProperties Disk(bool volatile_cache, bool honours_fua) {
  nvme::StorageProperties properties = CachedDisk();
  properties.volatile_write_cache = volatile_cache;
  properties.honours_fua = honours_fua;
  return properties;
}

struct DurabilityCase {
  const char* name;
  bool volatile_cache;
  bool honours_fua;
  bool cache_turned_off;  // Set Features Volatile Write Cache with WCE 0 first
  uint8_t opcode;
  uint32_t cdw12;
  // An empty list means the command must succeed without reaching the storage at all.
  std::vector<Seen> requests;  // what reaches the storage, each after the one before ended
};

class Durability : public ::testing::TestWithParam<DurabilityCase> {};

// Steps through the expected requests one at a time. For {kWrite, kFlush}, the first pass must see
// one request and no completion; after End(0) and another run of the controller, the second pass
// must see the flush, again with no completion. A controller that sent both at once would fail the
// count on the first pass.
TEST_P(Durability, TheCommandCompletesOnlyOnceItsDataIsAsDurableAsAsked) {
  const DurabilityCase& c = GetParam();
  Rig rig(Disk(c.volatile_cache, c.honours_fua));
  if (c.cache_turned_off) {
    ASSERT_EQ(rig.driver.Execute(0, Command(admin::kSetFeatures, 0, feature::kVolatileWriteCache, 0)), Status::kSuccess);
  }
  // The raw command carries its block count zero-based, so dword 12 of 1 means 2 blocks from block
  // 40, the same range ReadWriteCommand is given. Flush takes no range, and its expected request
  // has zeros there.
  SubmissionEntry entry = c.opcode == io::kWrite ? rig.driver.ReadWriteCommand(io::kWrite, 40, 2, rig.driver.pages().Take())
                                                 : Command(c.opcode, 1, 40, 0, 1);
  entry.cdw12 |= c.cdw12;
  rig.Send(entry);
  for (size_t i = 0; i < c.requests.size(); ++i) {
    rig.machine.RunUntilIdle();
    // This must be an ASSERT: the next line indexes seen() with i, which would run past the end if
    // the request had not arrived.
    ASSERT_EQ(rig.backend.seen().size(), i + 1) << "request " << i << " comes after the one before ended";
    EXPECT_EQ(rig.backend.seen()[i], c.requests[i]) << "request " << i;
    EXPECT_FALSE(rig.Completion().has_value()) << "completed before request " << i << " ended";
    // Index 0 counts the requests still out, not those seen. The earlier ones have been ended and
    // removed, so the current request is the first one left.
    rig.backend.End(0);
  }
  const auto completion = rig.Completion();
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(nvme::DecodeStatus(completion->status), Status::kSuccess);
  // Completion() has run the controller once more by now, so a surplus flush sent after the last
  // expected request would show up here.
  EXPECT_EQ(rig.backend.seen().size(), c.requests.size()) << "nothing more reached the storage";
}

// Seen compares operation, first block, count and FUA flag together, so a case also fails when the
// flag is passed to a storage that should not get it, or is missing where it should be set.
const Seen kWrite{StorageOperation::kWrite, 40, 2, false};
const Seen kFuaWrite{StorageOperation::kWrite, 40, 2, true};
const Seen kFlush{StorageOperation::kFlush};
const Seen kZeroes{StorageOperation::kWriteZeroes, 40, 2, false};
const Seen kFuaZeroes{StorageOperation::kWriteZeroes, 40, 2, true};

// Durability can be asked for by the command's FUA bit or by turning the cache off. Either way the
// storage's own FUA is expected if it honours it, and otherwise a flush after the data. With no
// volatile cache neither is expected, since a finished write is already durable.
INSTANTIATE_TEST_SUITE_P(
    Cases, Durability,
    ::testing::Values(
        DurabilityCase{"FuaReachesAStorageThatHonoursIt", true, true, false, io::kWrite, kFua, {kFuaWrite}},
        DurabilityCase{"FuaBecomesAFlushAfterTheWriteElse", true, false, false, io::kWrite, kFua, {kWrite, kFlush}},
        DurabilityCase{"APlainWriteIsJustAWrite", true, false, false, io::kWrite, 0, {kWrite}},
        DurabilityCase{"TheCacheTurnedOffMakesEveryWriteDurable", true, false, true, io::kWrite, 0, {kWrite, kFlush}},
        DurabilityCase{"TheCacheTurnedOffUsesTheStoragesFua", true, true, true, io::kWrite, 0, {kFuaWrite}},
        DurabilityCase{"WithoutAVolatileCacheFuaAsksNothingMore", false, false, false, io::kWrite, kFua, {kWrite}},
        DurabilityCase{"FlushReachesACachedStorage", true, true, false, io::kFlush, 0, {kFlush}},
        DurabilityCase{"FlushWithoutAVolatileCacheIsDoneAlready", false, false, false, io::kFlush, 0, {}},
        DurabilityCase{"WriteZeroesIsItsOwnRequest", true, true, false, io::kWriteZeroes, 0, {kZeroes}},
        DurabilityCase{"FuaWriteZeroesHonoured", true, true, false, io::kWriteZeroes, kFua, {kFuaZeroes}},
        DurabilityCase{"FuaWriteZeroesFlushedAfter", true, false, false, io::kWriteZeroes, kFua, {kZeroes, kFlush}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(StorageProperties, IdentifyAndVolatileWriteCacheFollowTheStorage) {
  for (const bool cache : {false, true}) {
    for (const bool zeroes : {false, true}) {
      nvme::StorageProperties properties = Disk(cache, false);
      properties.write_zeroes = zeroes;
      Rig rig(properties);
      std::vector<uint8_t> identity;
      // The first argument, 1, picks the Identify Controller structure, where byte 525 is VWC (bit
      // 0: a volatile cache is present) and bit 3 of ONCS at byte 520 announces Write Zeroes.
      ASSERT_EQ(rig.driver.Identify(1, 0, identity), Status::kSuccess);
      EXPECT_EQ(identity[525] & 1, cache ? 1 : 0) << "VWC, cache " << cache;
      EXPECT_EQ((identity[520] >> 3) & 1, zeroes ? 1 : 0) << "ONCS Write Zeroes, zeroes " << zeroes;
      // Without a volatile cache the feature does not exist for the guest, so both reading and
      // setting it must be refused as an invalid field.
      const Status feature_status = cache ? Status::kSuccess : Status::kInvalidField;
      EXPECT_EQ(rig.driver.Execute(0, Command(admin::kGetFeatures, 0, feature::kVolatileWriteCache)), feature_status);
      EXPECT_EQ(rig.driver.Execute(0, Command(admin::kSetFeatures, 0, feature::kVolatileWriteCache, 0)), feature_status);
      // Only the refused command goes through Execute: a supported one would sit in the
      // ManualBackend until the test ended it.
      if (!zeroes) {
        EXPECT_EQ(rig.driver.Execute(1, Command(io::kWriteZeroes, 1, 0, 0, 3)), Status::kInvalidOpcode);
        EXPECT_TRUE(rig.backend.seen().empty());
      }
    }
  }
}

TEST(StorageProperties, DeallocationReachesOnlyAStorageThatTakesIt) {
  for (const bool takes : {false, true}) {
    nvme::StorageProperties properties = CachedDisk();
    properties.deallocate = takes;
    Rig rig(properties);
    uint8_t list[32] = {};
    const uint32_t ranges[][2] = {{8, 100}, {16, 300}};  // (blocks, first block)
    for (int i = 0; i < 2; ++i) {
      // A Dataset Management range is 16 bytes: attributes at offset 0, left zero here, the block
      // count at offset 4 and the first block at offset 8. The second range therefore has its
      // count at byte 20 and its first block at byte 24.
      std::memcpy(list + 16 * i + 4, &ranges[i][0], 4);
      const uint64_t first = ranges[i][1];
      std::memcpy(list + 16 * i + 8, &first, 8);
    }
    const uint64_t page = rig.driver.pages().Take();
    rig.machine.RamWrite(page, list, sizeof list);
    // Dword 10 holds the number of ranges zero-based, so 1 means two, and bit 2 of dword 11 is the
    // attribute that asks for deallocation.
    SubmissionEntry entry = Command(io::kDatasetManagement, 1, 1, 1u << 2);
    entry.prp1 = page;
    rig.Send(entry);
    if (takes) {
      rig.backend.End(0);
      // Running the controller between the two ends lets it submit the second range if it waits
      // for the first. End does not check its index, so a request must be out before it is called.
      rig.machine.RunUntilIdle();
      rig.backend.End(0);
      EXPECT_EQ(rig.backend.seen(), (std::vector<Seen>{{StorageOperation::kDeallocate, 100, 8},
                                                        {StorageOperation::kDeallocate, 300, 16}}));
    } else {
      // Deallocation is advice to the device, so a storage that cannot do it still gives a
      // successful command.
      EXPECT_TRUE(rig.backend.seen().empty());
    }
    const auto completion = rig.Completion();
    ASSERT_TRUE(completion.has_value()) << takes;
    EXPECT_EQ(nvme::DecodeStatus(completion->status), Status::kSuccess);
  }
}

struct FailureCase {
  const char* name;
  StorageResult result;
  uint8_t opcode;
  Status expected;
};

class StorageFailures : public ::testing::TestWithParam<FailureCase> {};

// The backend ends the request with the case's result, and the same status must then appear in two
// places: the command's completion and the error log entry read back over the admin queue.
TEST_P(StorageFailures, BecomeTheStatusOfTheirKindAndAnErrorLogEntry) {
  const FailureCase& c = GetParam();
  Rig rig(CachedDisk());
  const uint64_t buffer = rig.driver.pages().Take();
  // Both forms cover the single block 77: dword 12 of 0 is one block zero-based, while
  // ReadWriteCommand takes the plain count.
  rig.Send(c.opcode == io::kWriteZeroes ? Command(io::kWriteZeroes, 1, 77, 0, 0)
                                        : rig.driver.ReadWriteCommand(c.opcode, 77, 1, buffer));
  rig.backend.End(0, c.result);
  const auto completion = rig.Completion();
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(nvme::DecodeStatus(completion->status), c.expected);

  const uint64_t log_page = rig.driver.pages().Take();
  // The upper half of dword 10 is the length in dwords, zero-based: 64 / 4 - 1 = 15 asks for 16
  // dwords, which is exactly one 64-byte error entry.
  SubmissionEntry get_log = Command(admin::kGetLogPage, 0, (64 / 4 - 1) << 16 | nvme::log_page::kErrorInformation);
  get_log.prp1 = log_page;
  ASSERT_EQ(rig.driver.Execute(0, get_log), Status::kSuccess);
  uint8_t entry[64];
  rig.machine.RamRead(log_page, entry, sizeof entry);
  uint16_t status = 0;
  uint64_t lba = 0;
  // In an error log entry the status field is at offset 12 and the LBA at offset 16. The status is
  // laid out as in a completion, so the same DecodeStatus serves for both.
  std::memcpy(&status, entry + 12, 2);
  std::memcpy(&lba, entry + 16, 8);
  EXPECT_EQ(nvme::DecodeStatus(status), c.expected) << "the log records the status";
  EXPECT_EQ(lba, 77u) << "and the command's first block";
}

// The last case casts a bare number to StorageResult, so a value the controller does not recognise
// must end as an internal error and not as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageFailures,
    ::testing::Values(FailureCase{"MediaError", StorageResult::kMediaError, io::kRead, Status::kUnrecoveredReadError},
                      FailureCase{"WriteFault", StorageResult::kWriteFault, io::kWrite, Status::kWriteFault},
                      FailureCase{"OutOfSpace", StorageResult::kOutOfSpace, io::kWriteZeroes, Status::kCapacityExceeded},
                      FailureCase{"ReadOnly", StorageResult::kReadOnly, io::kWrite, Status::kNamespaceWriteProtected},
                      FailureCase{"Unsupported", StorageResult::kUnsupported, io::kWriteZeroes, Status::kInvalidOpcode},
                      FailureCase{"Internal", StorageResult::kInternal, io::kRead, Status::kInternalError},
                      FailureCase{"AnUnknownNumber", static_cast<StorageResult>(99), io::kRead, Status::kInternalError}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace nvme_test
