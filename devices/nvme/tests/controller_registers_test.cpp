// The register file: capabilities, enabling with good and bad configurations, reset, shutdown.
#include <gtest/gtest.h>

#include "core_machine.h"
#include "nvme_driver.h"
#include "registers.h"

namespace nvme_test {
namespace {

namespace reg = nvme::reg;

constexpr uint32_t kGoodConfiguration =
    reg::kCcEnable | nvme::kSubmissionEntrySizeLog2 << reg::kCcIosqesShift | nvme::kCompletionEntrySizeLog2
                                                                                 << reg::kCcIocqesShift;

TEST(NvmeRegisters, CapabilitiesDescribeWhatTheControllerOffers) {
  CoreMachine machine;
  const uint64_t cap = machine.Read64(reg::kCap);
  EXPECT_EQ(cap & 0xFFFF, 1023u) << "1024 entries per queue, 0-based";
  EXPECT_NE(cap & reg::kCapCqr, 0u) << "queues must be contiguous";
  EXPECT_EQ((cap >> 32) & 0xF, 0u) << "doorbell stride 4 bytes";
  EXPECT_NE(cap & reg::kCapCssNvm, 0u);
  EXPECT_EQ((cap >> 48) & 0xFF, 0u) << "4 KiB pages only";
  EXPECT_GT((cap >> 24) & 0xFF, 0u) << "a ready timeout";
  EXPECT_EQ(machine.Read32(reg::kVs), 0x00010400u);
  EXPECT_EQ(machine.Read32(reg::kCsts), 0u);
}

TEST(NvmeRegisters, ReadsOfAnyWidthAssembleTheSameBytes) {
  CoreMachine machine;
  const uint64_t cap = machine.Read64(reg::kCap);
  EXPECT_EQ(machine.Read32(reg::kCap + 4), cap >> 32);
  EXPECT_EQ(machine.controller().ReadRegister(reg::kCap + 1, 2), (cap >> 8) & 0xFFFF);
  EXPECT_EQ(machine.controller().ReadRegister(reg::kCap + 6, 4), (cap >> 48) | uint64_t{machine.Read32(reg::kVs) & 0xFFFF} << 16);
  EXPECT_EQ(machine.controller().ReadRegister(reg::kBarSize - 2, 4), 0u) << "past the BAR";
}

TEST(NvmeRegisters, QueueBaseRegistersKeepPageAlignedAddressesInBothHalves) {
  CoreMachine machine;
  machine.Write64(reg::kAsq, 0x0000'1234'5678'9FFFull);
  machine.Write32(reg::kAcq, 0xABCD'E123);
  machine.Write32(reg::kAcq + 4, 0x42);
  EXPECT_EQ(machine.Read64(reg::kAsq), 0x0000'1234'5678'9000ull);
  EXPECT_EQ(machine.Read64(reg::kAcq), 0x0000'0042'ABCD'E000ull);
  machine.Write32(reg::kAqa, 0xFFFF'FFFF);
  EXPECT_EQ(machine.Read32(reg::kAqa), 0x0FFF'0FFFu);
}

TEST(NvmeRegisters, SubDwordAndMisalignedWritesChangeNothing) {
  CoreMachine machine;
  machine.controller().WriteRegister(reg::kAqa, 2, 0x1111);
  machine.controller().WriteRegister(reg::kAqa + 2, 4, 0x2222'2222);
  machine.controller().WriteRegister(reg::kAsq + 4, 8, ~0ull);
  EXPECT_EQ(machine.Read32(reg::kAqa), 0u);
  EXPECT_EQ(machine.Read64(reg::kAsq), 0u);
}

TEST(NvmeRegisters, EnableSetsReadyAndDisableClearsItKeepingTheAdminRegisters) {
  CoreMachine machine;
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  const uint32_t aqa = machine.Read32(reg::kAqa);
  const uint64_t asq = machine.Read64(reg::kAsq);
  ASSERT_TRUE(driver.Disable());
  EXPECT_EQ(machine.Read32(reg::kCsts), 0u);
  EXPECT_EQ(machine.Read32(reg::kAqa), aqa);
  EXPECT_EQ(machine.Read64(reg::kAsq), asq);
}

TEST(NvmeRegisters, ConfigurationsOutsideTheCapabilitiesLeaveTheControllerNotReady) {
  struct Case {
    const char* name;
    uint32_t cc;
    uint32_t aqa;
  };
  const Case cases[] = {
      {"a command set other than NVM", kGoodConfiguration | 1u << reg::kCcCssShift, 0x000F000F},
      {"8 KiB pages", kGoodConfiguration | 1u << reg::kCcMpsShift, 0x000F000F},
      {"weighted round robin", kGoodConfiguration | 1u << reg::kCcAmsShift, 0x000F000F},
      {"a one-entry admin submission queue", kGoodConfiguration, 0x000F0000},
      {"a one-entry admin completion queue", kGoodConfiguration, 0x0000000F},
  };
  for (const Case& c : cases) {
    CoreMachine machine;
    machine.Write32(reg::kAqa, c.aqa);
    machine.Write64(reg::kAsq, 0x10000);
    machine.Write64(reg::kAcq, 0x20000);
    machine.Write32(reg::kCc, c.cc);
    EXPECT_EQ(machine.Read32(reg::kCsts) & reg::kCstsReady, 0u) << c.name;
    // Nothing runs either: a doorbell of the admin queue is ignored.
    machine.Write32(reg::SubmissionTailDoorbell(0), 1);
    uint16_t posted = 0;
    machine.RamRead(0x20000 + 14, &posted, 2);
    EXPECT_EQ(posted, 0u) << c.name;
  }
}

// AQA's sizes are 0-based and 12 bits wide: 2 to 4096 entries, whatever CAP.MQES says of the
// I/O queues (1024 entries here).
TEST(NvmeRegisters, AdminQueuesOfTwoTo4096EntriesEnable) {
  struct Case {
    const char* name;
    uint32_t aqa;
    bool ready;
  };
  const Case cases[] = {
      {"2 entries each", 0x0001'0001, true},
      {"4096 entries each", 0x0FFF'0FFF, true},
      {"4096 submission, 2 completion entries", 0x0001'0FFF, true},
      {"2 submission, 4096 completion entries", 0x0FFF'0001, true},
      {"a one-entry submission queue beside a 4096-entry one", 0x0FFF'0000, false},
      {"4096 written 1-based, which the 12-bit fields read as 0", 0x1000'1000, false},
  };
  for (const Case& c : cases) {
    CoreMachine machine;
    machine.Write32(reg::kAqa, c.aqa);
    machine.Write64(reg::kAsq, 0x100000);
    machine.Write64(reg::kAcq, 0x200000);
    machine.Write32(reg::kCc, kGoodConfiguration);
    EXPECT_EQ((machine.Read32(reg::kCsts) & reg::kCstsReady) != 0, c.ready) << c.name;
  }
}

TEST(NvmeRegisters, AdminQueuesAboveTheIoQueueMaximumRunCommandsAcrossTheirWrap) {
  for (const uint32_t entries : {2u, 2048u, 4096u}) {
    CoreMachine machine;
    NvmeDriver driver(machine);
    ASSERT_TRUE(driver.Enable(entries)) << entries << " entries";
    for (uint32_t i = 0; i <= entries; ++i) {
      ASSERT_EQ(driver.Execute(0, Command(nvme::admin::kGetFeatures, 0, nvme::feature::kArbitration)),
                nvme::Status::kSuccess)
          << entries << " entries, command " << i;
    }
    EXPECT_FALSE(driver.queue(0).phase) << entries << " entries: the completion queue wrapped";
  }
}

TEST(NvmeRegisters, ShutdownCompletesAndClearsWhenTheRequestIsWithdrawn) {
  CoreMachine machine;
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  ASSERT_TRUE(driver.Shutdown());
  EXPECT_EQ(machine.controller().shutdowns(), 1u);
  EXPECT_NE(machine.Read32(reg::kCsts) & reg::kCstsReady, 0u) << "still enabled";
  machine.Write32(reg::kCc, machine.Read32(reg::kCc) & ~(3u << reg::kCcShnShift));
  EXPECT_EQ(machine.Read32(reg::kCsts) & reg::kCstsShstMask, 0u);
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable());
}

TEST(NvmeRegisters, DisableForgetsIoQueuesAndReenableStartsFresh) {
  CoreMachine machine;
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable());
  // Queue 1 is gone: creating it again works, deleting a second time does not.
  EXPECT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  EXPECT_EQ(driver.DeleteQueuePair(1), Status::kSuccess);
  EXPECT_EQ(driver.Execute(0, Command(nvme::admin::kDeleteSubmissionQueue, 0, 1)), Status::kInvalidQueueIdentifier);
}

TEST(NvmeRegisters, AnAdminQueueOutsideGuestMemoryIsFatalUntilReset) {
  CoreMachine machine(CoreMachine::Options{16 << 20, 4 << 20, false});  // queues copied, so DMA rules apply
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  machine.RefuseDma(0, machine.RamSize());  // the submission queue can no longer be fetched
  machine.controller().WriteRegister(reg::SubmissionTailDoorbell(0), 4, 1);
  machine.controller().ProcessQueues();
  EXPECT_NE(machine.Read32(reg::kCsts) & reg::kCstsFatal, 0u);
  machine.RefuseDma(0, 0);
  ASSERT_TRUE(driver.Disable());
  EXPECT_EQ(machine.Read32(reg::kCsts), 0u);
  ASSERT_TRUE(driver.Enable());
  std::vector<uint8_t> page;
  EXPECT_EQ(driver.Identify(nvme::cns::kController, 0, page), Status::kSuccess);
}

TEST(NvmeRegisters, ACompletionThatCannotBePostedIsFatal) {
  CoreMachine machine(CoreMachine::Options{16 << 20, 4 << 20, false});
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  const uint64_t cq = driver.queue(0).cq_base;
  machine.RefuseDma(cq, cq + nvme::kPageSize);  // the command runs; its completion has nowhere to go
  driver.Place(0, Command(nvme::admin::kGetFeatures, 0, nvme::feature::kArbitration));
  driver.Ring(0);
  EXPECT_NE(machine.Read32(reg::kCsts) & reg::kCstsFatal, 0u);
  EXPECT_TRUE(machine.interrupts().empty()) << "nothing to signal";
  machine.RefuseDma(0, 0);
  driver.Place(0, Command(nvme::admin::kGetFeatures, 0, nvme::feature::kArbitration));
  driver.Ring(0);
  EXPECT_FALSE(driver.Reap(0).has_value()) << "a failed controller runs nothing until reset";
}

TEST(NvmeRegisters, ResetReturnsToThePowerOnState) {
  CoreMachine machine;
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  machine.Write32(reg::kIntms, 0x3);
  machine.controller().Reset();
  for (uint64_t offset : {reg::kIntms, reg::kCc, reg::kCsts, reg::kAqa, reg::kAsq, reg::kAcq}) {
    EXPECT_EQ(machine.Read32(offset), 0u) << "offset 0x" << std::hex << offset;
  }
}

}  // namespace
}  // namespace nvme_test
