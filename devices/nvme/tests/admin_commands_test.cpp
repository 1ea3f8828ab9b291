// Admin commands: Identify, queue creation and deletion, features, log pages, Abort, asynchronous events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_machine.h"
#include "nvme_driver.h"
#include "registers.h"

namespace nvme_test {
namespace {

namespace admin = nvme::admin;
namespace feature = nvme::feature;

template <typename T>
T At(const std::vector<uint8_t>& page, size_t offset) {
  T value{};
  std::memcpy(&value, page.data() + offset, sizeof value);
  return value;
}

class AdminCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Enable()); }
  Status Admin(SubmissionEntry entry, uint32_t* result = nullptr) { return driver.Execute(0, entry, result); }

  CoreMachine machine;
  NvmeDriver driver{machine};
};

TEST_F(AdminCommands, IdentifyControllerDescribesTheController) {
  std::vector<uint8_t> page;
  ASSERT_EQ(driver.Identify(nvme::cns::kController, 0, page), Status::kSuccess);
  EXPECT_EQ(std::string(page.begin() + 4, page.begin() + 20), "OSTREL-NVME-0001");
  EXPECT_EQ(page[23], ' ') << "serial padded with spaces";
  EXPECT_EQ(std::string(page.begin() + 24, page.begin() + 57), "libostrel example NVMe controller");
  EXPECT_EQ(page[77], nvme::Controller::kMaxTransferLog2);
  EXPECT_EQ(At<uint32_t>(page, 80), 0x00010400u);
  EXPECT_EQ(page[512], 0x66) << "64-byte submission entries";
  EXPECT_EQ(page[513], 0x44) << "16-byte completion entries";
  EXPECT_EQ(At<uint32_t>(page, 516), 1u) << "one namespace";
  EXPECT_EQ(At<uint16_t>(page, 520), 0x000Cu) << "Dataset Management and Write Zeroes";
  EXPECT_EQ(page[525], 1) << "volatile write cache";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 768)),
            "nqn.2026-12.org.libostrel:nvme:OSTREL-NVME-0001");
}

TEST_F(AdminCommands, IdentifyNamespaceGivesTheSizeInBlocks) {
  std::vector<uint8_t> page;
  ASSERT_EQ(driver.Identify(nvme::cns::kNamespace, 1, page), Status::kSuccess);
  const uint64_t blocks = machine.storage().block_count();
  EXPECT_EQ(At<uint64_t>(page, 0), blocks);
  EXPECT_EQ(At<uint64_t>(page, 8), blocks);
  EXPECT_EQ(page[26], 0) << "format 0";
  EXPECT_EQ(At<uint32_t>(page, 128), 9u << 16) << "512-byte blocks";
  std::vector<uint8_t> descriptors;
  ASSERT_EQ(driver.Identify(nvme::cns::kNamespaceDescriptors, 1, descriptors), Status::kSuccess);
  EXPECT_EQ(descriptors[0], 2) << "a namespace GUID";
  EXPECT_EQ(descriptors[1], 16);
  EXPECT_EQ(std::memcmp(descriptors.data() + 4, page.data() + 104, 16), 0) << "the same GUID as Identify Namespace";
}

TEST_F(AdminCommands, ActiveNamespaceListHoldsTheIdsAboveTheOneGiven) {
  std::vector<uint8_t> page;
  ASSERT_EQ(driver.Identify(nvme::cns::kActiveNamespaces, 0, page), Status::kSuccess);
  EXPECT_EQ(At<uint32_t>(page, 0), 1u);
  EXPECT_EQ(At<uint32_t>(page, 4), 0u);
  ASSERT_EQ(driver.Identify(nvme::cns::kActiveNamespaces, 1, page), Status::kSuccess);
  EXPECT_EQ(At<uint32_t>(page, 0), 0u);
}

TEST_F(AdminCommands, IdentifyRefusesUnknownStructuresAndNamespaces) {
  struct Case {
    uint8_t cns;
    uint32_t nsid;
    Status expected;
  };
  const Case cases[] = {
      {nvme::cns::kNamespace, 0, Status::kInvalidNamespace},
      {nvme::cns::kNamespace, 2, Status::kInvalidNamespace},
      {nvme::cns::kNamespace, 0xFFFFFFFF, Status::kInvalidNamespace},
      {nvme::cns::kNamespaceDescriptors, 2, Status::kInvalidNamespace},
      {nvme::cns::kActiveNamespaces, 0xFFFFFFFE, Status::kInvalidNamespace},
      {0x10, 0, Status::kInvalidField},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> page;
    EXPECT_EQ(driver.Identify(c.cns, c.nsid, page), c.expected) << "CNS " << int{c.cns} << " NSID " << c.nsid;
  }
}

TEST_F(AdminCommands, IdentifyIntoMemoryOutsideTheGuestIsADataTransferError) {
  SubmissionEntry entry = Command(admin::kIdentify, 0, nvme::cns::kController);
  entry.prp1 = machine.RamSize() - 0x800;  // the second half of the page is past the end of RAM
  entry.prp2 = machine.RamSize();
  EXPECT_EQ(Admin(entry), Status::kDataTransferError);
}

TEST_F(AdminCommands, UnknownOpcodesFusedCommandsAndScatterGatherListsAreRefused) {
  EXPECT_EQ(Admin(Command(0x80)), Status::kInvalidOpcode) << "Format NVM is not offered";
  EXPECT_EQ(Admin(Command(0x7F)), Status::kInvalidOpcode);
  SubmissionEntry fused = Command(admin::kIdentify, 0, nvme::cns::kController);
  fused.flags = 0x01;
  EXPECT_EQ(Admin(fused), Status::kInvalidField);
  SubmissionEntry sgl = Command(admin::kIdentify, 0, nvme::cns::kController);
  sgl.flags = 0x40;
  EXPECT_EQ(Admin(sgl), Status::kInvalidField);
}

TEST_F(AdminCommands, QueueCreationChecksEveryField) {
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  const uint64_t page = driver.pages().Take();
  auto create_cq = [&](uint32_t id, uint32_t entries, uint32_t cdw11, uint64_t base = 0) {
    SubmissionEntry entry = Command(admin::kCreateCompletionQueue, 0, (entries - 1) << 16 | id, cdw11);
    entry.prp1 = base != 0 ? base : page;
    return entry;
  };
  auto create_sq = [&](uint32_t id, uint32_t entries, uint32_t cdw11, uint64_t base = 0) {
    SubmissionEntry entry = Command(admin::kCreateSubmissionQueue, 0, (entries - 1) << 16 | id, cdw11);
    entry.prp1 = base != 0 ? base : page;
    return entry;
  };
  constexpr uint32_t kContiguous = 1;
  constexpr uint32_t kInterrupts = 2;
  struct Case {
    const char* name;
    SubmissionEntry entry;
    Status expected;
  };
  const Case cases[] = {
      {"CQ 0", create_cq(0, 16, kContiguous), Status::kInvalidQueueIdentifier},
      {"CQ that exists", create_cq(1, 16, kContiguous), Status::kInvalidQueueIdentifier},
      {"CQ above the count", create_cq(17, 16, kContiguous), Status::kInvalidQueueIdentifier},
      {"CQ of one entry", create_cq(2, 1, kContiguous), Status::kInvalidQueueSize},
      {"CQ above the maximum size", create_cq(2, 1025, kContiguous), Status::kInvalidQueueSize},
      {"CQ not contiguous", create_cq(2, 16, 0), Status::kInvalidField},
      {"CQ base not page aligned", create_cq(2, 16, kContiguous, page + 0x100), Status::kInvalidPrpOffset},
      {"CQ vector 8", create_cq(2, 16, kContiguous | kInterrupts | 8u << 16), Status::kInvalidInterruptVector},
      {"SQ 0", create_sq(0, 16, kContiguous | 1u << 16), Status::kInvalidQueueIdentifier},
      {"SQ that exists", create_sq(1, 16, kContiguous | 1u << 16), Status::kInvalidQueueIdentifier},
      {"SQ of one entry", create_sq(2, 1, kContiguous | 1u << 16), Status::kInvalidQueueSize},
      {"SQ not contiguous", create_sq(2, 16, 1u << 16), Status::kInvalidField},
      {"SQ on the admin CQ", create_sq(2, 16, kContiguous), Status::kCompletionQueueInvalid},
      {"SQ on a CQ that does not exist", create_sq(2, 16, kContiguous | 5u << 16), Status::kCompletionQueueInvalid},
      {"SQ base not page aligned", create_sq(2, 16, kContiguous | 1u << 16, page + 8), Status::kInvalidPrpOffset},
  };
  for (const Case& c : cases) EXPECT_EQ(Admin(c.entry), c.expected) << c.name;
  // A vector beyond the count is fine when the queue raises no interrupts.
  EXPECT_EQ(Admin(create_cq(2, 16, kContiguous | 9u << 16)), Status::kSuccess);
}

TEST_F(AdminCommands, QueueDeletionChecksTheQueueAndItsUsers) {
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  EXPECT_EQ(Admin(Command(admin::kDeleteCompletionQueue, 0, 1)), Status::kInvalidQueueDeletion)
      << "submission queue 1 still posts to it";
  EXPECT_EQ(Admin(Command(admin::kDeleteSubmissionQueue, 0, 0)), Status::kInvalidQueueIdentifier);
  EXPECT_EQ(Admin(Command(admin::kDeleteCompletionQueue, 0, 0)), Status::kInvalidQueueIdentifier);
  EXPECT_EQ(Admin(Command(admin::kDeleteSubmissionQueue, 0, 2)), Status::kInvalidQueueIdentifier);
  EXPECT_EQ(Admin(Command(admin::kDeleteSubmissionQueue, 0, 0xFFFF)), Status::kInvalidQueueIdentifier);
  EXPECT_EQ(driver.DeleteQueuePair(1), Status::kSuccess);
}

TEST_F(AdminCommands, IoQueuesNeedTheEntrySizesInCc) {
  machine.Write32(nvme::reg::kCc, nvme::reg::kCcEnable);  // still enabled, IOSQES and IOCQES now 0
  EXPECT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kInvalidField);
}

TEST_F(AdminCommands, NumberOfQueuesAllocatesAtMostWhatTheControllerHas) {
  uint32_t result = 0;
  ASSERT_EQ(driver.SetQueueCount(4, &result), Status::kSuccess);
  EXPECT_EQ(result, 0x00030003u);
  EXPECT_EQ(driver.CreateQueuePair(5, 8, 0), Status::kInvalidQueueIdentifier) << "only 4 allocated";
  ASSERT_EQ(driver.CreateQueuePair(4, 8, 0), Status::kSuccess);
  EXPECT_EQ(driver.SetQueueCount(8), Status::kCommandSequenceError) << "after an I/O queue exists";
  ASSERT_EQ(Admin(Command(admin::kGetFeatures, 0, feature::kNumberOfQueues), &result), Status::kSuccess);
  EXPECT_EQ(result, 0x00030003u);
  ASSERT_EQ(driver.DeleteQueuePair(4), Status::kSuccess);
  ASSERT_EQ(driver.SetQueueCount(100, &result), Status::kSuccess);
  EXPECT_EQ(result, 0x000F000Fu) << "16 pairs at most";
  EXPECT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kNumberOfQueues, 0xFFFF)), Status::kInvalidField);
}

TEST_F(AdminCommands, FeaturesKeepTheirValuesUntilReset) {
  struct Case {
    uint8_t id;
    uint32_t set;
    uint32_t read_back;
    uint32_t default_value;
    uint32_t nsid = 0;
    uint32_t capabilities = 0x4;  // changeable, not saveable, not namespace specific
  };
  const Case cases[] = {
      {feature::kArbitration, 0x01020303, 0x01020303, 0},
      {feature::kPowerManagement, 2u << 5, 2u << 5, 0},  // power state 0, workload hint 2
      {feature::kVolatileWriteCache, 0, 0, 1},
      {feature::kInterruptCoalescing, 0x0A05, 0x0A05, 0},
      {feature::kWriteAtomicityNormal, 1, 1, 0},
      {feature::kAsyncEventConfiguration, 0x100, 0x100, 0},
      {feature::kTemperatureThreshold, 350, 350, 343},
      {feature::kTemperatureThreshold, 1u << 20 | 250, 250, 0},  // the under-temperature threshold
      {feature::kErrorRecovery, 0x1234, 0x1234, 0, 1, 0x6},      // of namespace 1
      {feature::kErrorRecovery, 0x0042, 0x0042, 0, 0xFFFFFFFF, 0x6},  // set for every namespace
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    const uint32_t get_nsid = c.nsid == 0xFFFFFFFF ? 1 : c.nsid;
    ASSERT_EQ(Admin(Command(admin::kSetFeatures, c.nsid, c.id, c.set)), Status::kSuccess) << int{c.id};
    ASSERT_EQ(Admin(Command(admin::kGetFeatures, get_nsid, c.id, c.set & 0xFFFF0000), &value), Status::kSuccess);
    EXPECT_EQ(value, c.read_back) << "current value of feature " << int{c.id};
    ASSERT_EQ(Admin(Command(admin::kGetFeatures, get_nsid, c.id | 1u << 8, c.set & 0xFFFF0000), &value),
              Status::kSuccess);
    EXPECT_EQ(value, c.default_value) << "default of feature " << int{c.id};
    ASSERT_EQ(Admin(Command(admin::kGetFeatures, get_nsid, c.id | 2u << 8, c.set & 0xFFFF0000), &value),
              Status::kSuccess);
    EXPECT_EQ(value, c.default_value) << "nothing saved: the saved value of feature " << int{c.id} << " is its default";
    ASSERT_EQ(Admin(Command(admin::kGetFeatures, get_nsid, c.id | 3u << 8, c.set & 0xFFFF0000), &value),
              Status::kSuccess);
    EXPECT_EQ(value, c.capabilities) << "capabilities of feature " << int{c.id};
  }
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable());
  for (const Case& c : cases) {
    uint32_t value = 0;
    const uint32_t get_nsid = c.nsid == 0xFFFFFFFF ? 1 : c.nsid;
    ASSERT_EQ(Admin(Command(admin::kGetFeatures, get_nsid, c.id, c.set & 0xFFFF0000), &value), Status::kSuccess);
    EXPECT_EQ(value, c.default_value) << "feature " << int{c.id} << " after a controller reset";
  }
}

TEST_F(AdminCommands, FeatureRequestsOutsideWhatIsOfferedAreRefused) {
  struct Case {
    const char* name;
    SubmissionEntry entry;
    Status expected;
  };
  constexpr uint32_t kAll = 0xFFFFFFFF;
  const Case cases[] = {
      {"an unknown feature", Command(admin::kGetFeatures, 0, 0x7F), Status::kInvalidField},
      {"setting a feature not offered (LBA range type)", Command(admin::kSetFeatures, 0, 0x03), Status::kInvalidField},
      {"select 4", Command(admin::kGetFeatures, 0, feature::kArbitration | 4u << 8), Status::kInvalidField},
      {"saving", Command(admin::kSetFeatures, 0, feature::kArbitration | 1u << 31), Status::kFeatureNotSaveable},
      {"a second temperature sensor", Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 1u << 16),
       Status::kInvalidField},
      {"a reserved threshold kind", Command(admin::kGetFeatures, 0, feature::kTemperatureThreshold, 2u << 20),
       Status::kInvalidField},
      {"power state 1 (only state 0 is described)", Command(admin::kSetFeatures, 0, feature::kPowerManagement, 1),
       Status::kInvalidField},
      {"a reserved workload hint", Command(admin::kSetFeatures, 0, feature::kPowerManagement, 3u << 5),
       Status::kInvalidField},
      {"errors for deallocated blocks, not offered",
       Command(admin::kSetFeatures, 1, feature::kErrorRecovery, 1u << 16), Status::kInvalidField},
      {"error recovery of every namespace at once", Command(admin::kGetFeatures, kAll, feature::kErrorRecovery),
       Status::kInvalidField},
      {"error recovery of no namespace", Command(admin::kGetFeatures, 0, feature::kErrorRecovery),
       Status::kInvalidNamespace},
      {"error recovery of namespace 2", Command(admin::kGetFeatures, 2, feature::kErrorRecovery),
       Status::kInvalidNamespace},
      {"setting error recovery of no namespace", Command(admin::kSetFeatures, 0, feature::kErrorRecovery),
       Status::kInvalidNamespace},
  };
  for (const Case& c : cases) EXPECT_EQ(Admin(c.entry), c.expected) << c.name;
  uint32_t value = 0;
  ASSERT_EQ(Admin(Command(admin::kGetFeatures, 0, feature::kPowerManagement), &value), Status::kSuccess);
  EXPECT_EQ(value, 0u) << "a refused power state changes nothing";
}

TEST_F(AdminCommands, AbortFindsNothingToAbort) {
  uint32_t result = 0;
  ASSERT_EQ(Admin(Command(admin::kAbort, 0, 7u << 16 | 0), &result), Status::kSuccess);
  EXPECT_EQ(result & 1, 1u) << "command not aborted";
}

class LogPages : public AdminCommands {
 protected:
  Status GetLog(uint8_t id, uint32_t bytes, std::vector<uint8_t>& out, uint64_t offset = 0, bool retain = false) {
    const uint64_t buffer = driver.pages().Take(2);
    SubmissionEntry entry = Command(admin::kGetLogPage, 0, (bytes / 4 - 1) << 16 | (retain ? 1u << 15 : 0) | id);
    entry.cdw12 = static_cast<uint32_t>(offset);
    entry.cdw13 = static_cast<uint32_t>(offset >> 32);
    entry.prp1 = buffer;
    entry.prp2 = buffer + nvme::kPageSize;
    const Status status = Admin(entry);
    out.resize(bytes);
    machine.RamRead(buffer, out.data(), bytes);
    return status;
  }
};

TEST_F(LogPages, HealthCountsTheCommandsAndDataUnits) {
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  const uint64_t buffer = driver.pages().Take(8);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(driver.Execute(1, driver.ReadWriteCommand(nvme::io::kWrite, 0, 64, buffer)), Status::kSuccess);
  }
  ASSERT_EQ(driver.Execute(1, driver.ReadWriteCommand(nvme::io::kRead, 0, 8, buffer)), Status::kSuccess);
  std::vector<uint8_t> log;
  ASSERT_EQ(GetLog(nvme::log_page::kHealth, 512, log), Status::kSuccess);
  EXPECT_EQ(At<uint16_t>(log, 1), 313u);
  EXPECT_EQ(log[3], 100);
  EXPECT_EQ(At<uint64_t>(log, 32), 1u) << "8 blocks read, one unit begun";
  EXPECT_EQ(At<uint64_t>(log, 48), 1u) << "192 blocks written";
  EXPECT_EQ(At<uint64_t>(log, 64), 1u);
  EXPECT_EQ(At<uint64_t>(log, 80), 3u);
}

TEST_F(LogPages, FirmwareSlotShowsTheActiveRevision) {
  std::vector<uint8_t> log;
  ASSERT_EQ(GetLog(nvme::log_page::kFirmwareSlot, 512, log), Status::kSuccess);
  EXPECT_EQ(log[0], 1);
  EXPECT_EQ(std::string(log.begin() + 8, log.begin() + 16), "1.0     ");
}

TEST_F(LogPages, ErrorLogHoldsTheNewestFailuresFirst) {
  const uint16_t first = driver.Place(0, Command(0x7F));
  const uint16_t second = driver.Place(0, Command(admin::kDeleteSubmissionQueue, 0, 9));
  driver.Ring(0);
  const auto completions = driver.WaitFor(0, 2);
  ASSERT_EQ(completions.size(), 2u);
  std::vector<uint8_t> log;
  ASSERT_EQ(GetLog(nvme::log_page::kErrorInformation, 128, log), Status::kSuccess);
  EXPECT_EQ(At<uint64_t>(log, 0), 2u) << "error count";
  EXPECT_EQ(At<uint16_t>(log, 10), second);
  EXPECT_EQ(At<uint16_t>(log, 12), completions[1].status) << "the completion's status field and phase tag";
  EXPECT_EQ(At<uint64_t>(log, 64), 1u);
  EXPECT_EQ(At<uint16_t>(log, 74), first);
  EXPECT_EQ(At<uint16_t>(log, 76), completions[0].status);
}

// Bytes 12-13 of an error entry: bit 0 the phase tag of the command's completion, bits 8:1 the
// status code, 11:9 the status code type, 15 do not retry (the status field in bits 15:1).
TEST_F(LogPages, ErrorLogStatusFieldSitsAboveThePhaseTag) {
  struct Case {
    const char* name;
    SubmissionEntry command;
    uint16_t code;
    uint16_t type;
  };
  const Case cases[] = {
      {"invalid opcode (generic)", Command(0x7F), 0x01, 0},
      {"invalid field (generic)", Command(admin::kGetFeatures, 0, 0x7F), 0x02, 0},
      {"invalid queue identifier (command specific)", Command(admin::kDeleteSubmissionQueue, 0, 9), 0x01, 1},
      {"invalid log page (command specific)", Command(admin::kGetLogPage, 0, 0x42), 0x09, 1},
  };
  // Four admin entries and two completions a case: the first two cases complete with phase 1,
  // the others with phase 0.
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable(4));
  for (const Case& c : cases) {
    const auto completion = driver.Run(0, c.command);
    ASSERT_TRUE(completion.has_value()) << c.name;
    std::vector<uint8_t> log;
    ASSERT_EQ(GetLog(nvme::log_page::kErrorInformation, 64, log), Status::kSuccess) << c.name;
    const auto field = At<uint16_t>(log, 12);
    EXPECT_EQ(field & 1, completion->status & 1) << c.name << ": phase tag";
    EXPECT_EQ((field >> 1) & 0xFF, c.code) << c.name << ": status code";
    EXPECT_EQ((field >> 9) & 7, c.type) << c.name << ": status code type";
    EXPECT_EQ(field >> 15, 1) << c.name << ": do not retry";
  }
}

TEST_F(LogPages, OffsetsPastTheEndAndUnknownPagesAreRefused) {
  std::vector<uint8_t> log;
  EXPECT_EQ(GetLog(0x42, 512, log), Status::kInvalidLogPage);
  EXPECT_EQ(GetLog(0x00, 512, log), Status::kInvalidLogPage);
  EXPECT_EQ(GetLog(nvme::log_page::kHealth, 64, log, 512), Status::kInvalidField);
  EXPECT_EQ(GetLog(nvme::log_page::kHealth, 64, log, 2), Status::kInvalidField) << "not dword aligned";
  ASSERT_EQ(GetLog(nvme::log_page::kFirmwareSlot, 1024, log, 8), Status::kSuccess) << "reads past the end give zeros";
  EXPECT_EQ(log[0], '1');
  EXPECT_EQ(log[1000], 0);
}

TEST_F(LogPages, AsyncEventRequestsWaitForAnEventAndErrorEventsWaitForTheLog) {
  const uint16_t request = driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "held until an event";

  machine.Write32(nvme::reg::SubmissionTailDoorbell(9), 1);  // no such queue
  auto event = driver.Reap(0);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->command_id, request);
  EXPECT_EQ(nvme::DecodeStatus(event->status), Status::kSuccess);
  EXPECT_EQ(event->result, 0x00010000u) << "error event, invalid doorbell register, error log";

  // A second error waits: error events stay masked until the error log is read.
  const uint16_t next_request = driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  machine.Write32(nvme::reg::SubmissionTailDoorbell(0), 999);  // a tail past the queue's end
  EXPECT_FALSE(driver.Reap(0).has_value());
  std::vector<uint8_t> log;
  ASSERT_EQ(GetLog(nvme::log_page::kErrorInformation, 64, log, 0, true), Status::kSuccess);
  machine.Write32(nvme::reg::SubmissionTailDoorbell(0), 999);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "retained: still masked";
  ASSERT_EQ(GetLog(nvme::log_page::kErrorInformation, 64, log), Status::kSuccess);
  machine.Write32(nvme::reg::SubmissionTailDoorbell(0), 999);
  event = driver.Reap(0);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->command_id, next_request);
  EXPECT_EQ(event->result, 0x00010100u) << "invalid doorbell write value";
}

// Temperature Threshold (feature 04h) against the composite temperature of 313 K: a threshold at
// or past it sets critical warning bit 1 in the health log, and raises a health event where
// Asynchronous Event Configuration bit 1 enables it; moved back, the warning clears.
TEST_F(LogPages, TemperatureThresholdsCrossedWarnAndRaiseTheHealthEvent) {
  struct Case {
    const char* name;
    uint32_t threshold;  // Set Features dword 11
    bool warns;
  };
  const Case cases[] = {
      {"over-temperature threshold above the temperature", 343, false},
      {"over-temperature threshold below it", 300, true},
      {"over-temperature threshold at it", 313, true},
      {"under-temperature threshold below it", 1u << 20 | 250, false},
      {"under-temperature threshold above it", 1u << 20 | 320, true},
      {"under-temperature threshold at it", 1u << 20 | 313, true},
  };
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kAsyncEventConfiguration, 1u << 1)), Status::kSuccess);
  for (const Case& c : cases) {
    // Each case starts from the defaults (343 over, 0 under) and one Asynchronous Event Request.
    ASSERT_TRUE(driver.Disable());
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kAsyncEventConfiguration, 1u << 1)), Status::kSuccess);
    const uint16_t request = driver.Place(0, Command(admin::kAsyncEventRequest));
    driver.Ring(0);
    ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, c.threshold)), Status::kSuccess)
        << c.name;
    const auto event = driver.Reap(0);
    EXPECT_EQ(event.has_value(), c.warns) << c.name << ": the health event";
    if (event) {
      EXPECT_EQ(event->command_id, request) << c.name;
      EXPECT_EQ(event->result, 0x00020101u) << c.name << ": health status, temperature threshold, health log";
    }
    std::vector<uint8_t> log;
    ASSERT_EQ(GetLog(nvme::log_page::kHealth, 512, log), Status::kSuccess);
    EXPECT_EQ(log[0], c.warns ? 0x02 : 0x00) << c.name << ": critical warning";
    // Back to the defaults: the warning clears.
    ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, c.threshold & 0xFFFF0000)),
              Status::kSuccess);
    ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 343)), Status::kSuccess);
    ASSERT_EQ(GetLog(nvme::log_page::kHealth, 512, log), Status::kSuccess);
    EXPECT_EQ(log[0], 0x00) << c.name << ": the warning after the threshold went back";
  }
}

TEST_F(LogPages, HealthEventsNeedTheirEnableAndWaitForTheHealthLog) {
  const uint16_t first = driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 300)), Status::kSuccess);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "not enabled: no event";
  std::vector<uint8_t> log;
  ASSERT_EQ(GetLog(nvme::log_page::kHealth, 512, log), Status::kSuccess);
  EXPECT_EQ(log[0], 0x02) << "the warning shows either way";

  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kAsyncEventConfiguration, 1u << 1)), Status::kSuccess);
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 301)), Status::kSuccess);
  auto event = driver.Reap(0);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->command_id, first);

  // Masked until the health log is read without Retain Asynchronous Event.
  const uint16_t second = driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 302)), Status::kSuccess);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "masked";
  ASSERT_EQ(GetLog(nvme::log_page::kHealth, 512, log, 0, true), Status::kSuccess);
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 303)), Status::kSuccess);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "retained: still masked";
  std::vector<uint8_t> error_log;
  ASSERT_EQ(GetLog(nvme::log_page::kErrorInformation, 64, error_log), Status::kSuccess);
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 304)), Status::kSuccess);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "the error log does not unmask health events";
  ASSERT_EQ(GetLog(nvme::log_page::kHealth, 512, log), Status::kSuccess);
  ASSERT_EQ(Admin(Command(admin::kSetFeatures, 0, feature::kTemperatureThreshold, 305)), Status::kSuccess);
  event = driver.Reap(0);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->command_id, second);

  // A health event masked does not hold back an error event, nor the other way round.
  const uint16_t third = driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  machine.Write32(nvme::reg::SubmissionTailDoorbell(9), 1);  // no such queue
  event = driver.Reap(0);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->command_id, third);
  EXPECT_EQ(event->result & 7, 0u) << "an error event";
}

TEST_F(AdminCommands, AsyncEventRequestsBeyondTheLimitAreRefused) {
  for (uint32_t i = 0; i < nvme::Controller::kAsyncEventLimit; ++i) driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  EXPECT_EQ(Admin(Command(admin::kAsyncEventRequest)), Status::kAsyncEventLimitExceeded);
  // A reset ends the held requests without completing them; afterwards the limit is free again.
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable());
  for (uint32_t i = 0; i < nvme::Controller::kAsyncEventLimit; ++i) driver.Place(0, Command(admin::kAsyncEventRequest));
  driver.Ring(0);
  EXPECT_FALSE(driver.Reap(0).has_value());
  EXPECT_EQ(Admin(Command(admin::kAsyncEventRequest)), Status::kAsyncEventLimitExceeded);
}

}  // namespace
}  // namespace nvme_test
