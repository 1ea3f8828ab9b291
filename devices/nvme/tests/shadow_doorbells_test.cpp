// Shadow doorbells (Doorbell Buffer Config): doorbells taken from memory, the event indexes the
// controller leaves before it sleeps, and guest-written values checked like register writes.
#include <gtest/gtest.h>

#include "core_machine.h"
#include "nvme_driver.h"
#include "registers.h"

namespace nvme_test {
namespace {

namespace admin = nvme::admin;
namespace reg = nvme::reg;

class ShadowDoorbells : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.ConfigureShadowDoorbells(), Status::kSuccess);
    ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
    // The pages the driver gave: the two taken just before the queue pair's.
    shadow = driver.queue(1).cq_base - 2 * nvme::kPageSize;
    events = shadow + nvme::kPageSize;
  }

  uint32_t Dword(uint64_t page, uint32_t slot) {
    uint32_t value = 0;
    machine.RamRead(page + slot * 4ull, &value, sizeof value);
    return value;
  }
  void SetDword(uint64_t page, uint32_t slot, uint32_t value) { machine.RamWrite(page + slot * 4ull, &value, sizeof value); }
  // Places a Flush on queue 1 and moves its tail in the shadow page alone.
  void SubmitWithoutRegister() {
    driver.Place(1, Command(nvme::io::kFlush, 1));
    SetDword(shadow, 2, driver.queue(1).sq_tail);
  }
  // Holds an Asynchronous Event Request; answers the event's result once one completes it.
  void HoldEventRequest() {
    driver.Place(0, Command(admin::kAsyncEventRequest));
    driver.Ring(0);
  }
  std::optional<uint32_t> ReapEvent() {
    auto event = driver.Reap(0);
    if (!event) return std::nullopt;
    return event->result;
  }

  CoreMachine machine;
  NvmeDriver driver{machine};
  uint64_t shadow = 0;
  uint64_t events = 0;
};

TEST_F(ShadowDoorbells, TheControllerOffersDoorbellBufferConfig) {
  std::vector<uint8_t> identity;
  ASSERT_EQ(driver.Identify(nvme::cns::kController, 0, identity), Status::kSuccess);
  EXPECT_EQ(identity[257] & 1, 1) << "OACS bit 8";
}

TEST_F(ShadowDoorbells, PagesThatAreNotPageAlignedAreRefused) {
  for (const auto& [prp1, prp2] : {std::pair<uint64_t, uint64_t>{0x200008, 0x201000}, {0x200000, 0x201800}}) {
    SubmissionEntry entry = Command(admin::kDoorbellBufferConfig);
    entry.prp1 = prp1;
    entry.prp2 = prp2;
    EXPECT_EQ(driver.Execute(0, entry), Status::kInvalidField) << std::hex << prp1 << " " << prp2;
  }
}

TEST_F(ShadowDoorbells, ATailWrittenOnlyToMemoryRunsAtTheNextPass) {
  SubmitWithoutRegister();
  EXPECT_FALSE(driver.Reap(1).has_value()) << "nothing has looked yet";
  machine.controller().ProcessQueues();
  const auto completion = driver.Reap(1);
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(nvme::DecodeStatus(completion->status), Status::kSuccess);
}

TEST_F(ShadowDoorbells, BeforeSleepingTheControllerAsksForTheNextTailButNoHeads) {
  const uint64_t spared = driver.spared_doorbells();
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
  EXPECT_EQ(driver.spared_doorbells(), spared + 1) << "the head update went to memory only";
  EXPECT_TRUE(machine.controller().ArmDoorbellEvents());
  EXPECT_EQ(Dword(events, 2), 1u) << "the tail taken: the next tail rings the register";
  EXPECT_EQ(Dword(events, 3), 0xFFFFu) << "one behind the head seen (0, no pass since): heads never ring";
  // The next command rings the register; the pass it starts takes the head from memory.
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
  EXPECT_EQ(driver.spared_doorbells(), spared + 2) << "the second head update only";
  EXPECT_EQ(Dword(events, 3), 0u) << "one behind the head taken from memory (1)";
}

TEST_F(ShadowDoorbells, ArmingFindsATailThatMovedMeanwhile) {
  SubmitWithoutRegister();
  EXPECT_FALSE(machine.controller().ArmDoorbellEvents()) << "work arrived: no sleeping";
  machine.controller().ProcessQueues();
  EXPECT_TRUE(machine.controller().ArmDoorbellEvents());
  EXPECT_TRUE(driver.Reap(1).has_value());
}

TEST_F(ShadowDoorbells, AFullCompletionQueueWithCommandsWaitingAsksForTheNextHead) {
  for (int i = 0; i < 7; ++i) driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);  // seven fill the completion queue
  driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);  // the eighth waits for room
  EXPECT_TRUE(machine.controller().ArmDoorbellEvents());
  EXPECT_EQ(Dword(events, 3), 0u) << "the head seen: the next head rings the register";
  EXPECT_EQ(driver.WaitFor(1, 8).size(), 8u) << "reaping rang the register and let the eighth run";
}

TEST_F(ShadowDoorbells, ValuesPastWhatTheQueueAllowsAreIgnoredAndReported) {
  struct Case {
    const char* name;
    uint32_t slot;
    uint32_t value;
  };
  for (const Case& c : {Case{"a tail past the queue's end", 2, 8}, Case{"a tail of all ones", 2, 0xFFFFFFFF},
                        Case{"a head over entries never posted", 3, 3}, Case{"a head past the queue's end", 3, 100}}) {
    SCOPED_TRACE(c.name);
    HoldEventRequest();
    SetDword(shadow, c.slot, c.value);
    machine.controller().ProcessQueues();
    EXPECT_EQ(ReapEvent(), 0x00010100u) << "invalid doorbell write value";
    EXPECT_TRUE(machine.controller().ArmDoorbellEvents()) << "a refused value is not work";
    EXPECT_FALSE(driver.Reap(1).has_value()) << "nothing ran";
    SetDword(shadow, c.slot, 0);
    std::vector<uint8_t> log;
    ASSERT_EQ(driver.Execute(0, [&] {
      SubmissionEntry entry = Command(admin::kGetLogPage, 0xFFFFFFFF, nvme::log_page::kErrorInformation | 15u << 16);
      entry.prp1 = driver.pages().Take();
      return entry;
    }()), Status::kSuccess) << "reading the log unmasks the next error event";
  }
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value()) << "the queue still works";
}

TEST_F(ShadowDoorbells, TheAdminQueueKeepsItsRegisters) {
  driver.Place(0, Command(admin::kAbort));
  SetDword(shadow, 0, 1);
  machine.controller().ProcessQueues();
  EXPECT_FALSE(driver.Reap(0).has_value()) << "the admin tail in the shadow page is not a doorbell";
  SetDword(shadow, 0, 0);
  driver.Ring(0);
  EXPECT_TRUE(driver.Reap(0).has_value());
}

TEST_F(ShadowDoorbells, AQueueCreatedAgainStartsAtZeroInTheShadowPage) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
  ASSERT_EQ(Dword(shadow, 2), 3u);
  ASSERT_EQ(driver.DeleteQueuePair(1), Status::kSuccess);
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  EXPECT_EQ(Dword(shadow, 2), 0u) << "the old queue's tail is not the new one's";
  EXPECT_EQ(Dword(shadow, 3), 0u);
  machine.RunUntilIdle();
  EXPECT_FALSE(driver.Reap(1).has_value()) << "nothing submitted, nothing run";
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
}

TEST_F(ShadowDoorbells, AControllerResetForgetsThePages) {
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  const uint64_t old_shadow = shadow;
  driver.Place(1, Command(nvme::io::kFlush, 1));
  SetDword(old_shadow, 2, 1);
  machine.controller().ProcessQueues();
  EXPECT_FALSE(driver.Reap(1).has_value()) << "the old shadow page is just memory now";
  EXPECT_FALSE(machine.controller().shadow_doorbells());
}

TEST_F(ShadowDoorbells, PagesOutsideGuestMemoryAreRefusedAndLeaveTheRegistersWorking) {
  SubmissionEntry entry = Command(admin::kDoorbellBufferConfig);
  entry.prp1 = machine.RamSize();
  entry.prp2 = machine.RamSize() + nvme::kPageSize;
  ASSERT_EQ(driver.Execute(0, entry), Status::kDataTransferError) << "the queues' doorbells cannot be written there";
  EXPECT_FALSE(machine.controller().shadow_doorbells());
  driver.Place(1, Command(nvme::io::kFlush, 1));
  machine.Write32(reg::SubmissionTailDoorbell(1), driver.queue(1).sq_tail);
  EXPECT_TRUE(driver.Reap(1).has_value());
  EXPECT_TRUE(machine.controller().ArmDoorbellEvents());
}

// Doorbell Buffer Config given to queues already in use: on an 8-entry queue, lap 1 writes 'A' to
// block 5 from slot 5, lap 2 writes 'B' there from slot 1 and leaves the tail at 2.
class ShadowDoorbellsOnQueuesInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
    for (int command = 0; command < 10; ++command) {
      const SubmissionEntry entry =
          command == 5 ? WriteBlock5('A') : command == 9 ? WriteBlock5('B') : Command(nvme::io::kFlush, 1);
      ASSERT_EQ(driver.Execute(1, entry), Status::kSuccess) << "command " << command;
    }
  }
  SubmissionEntry WriteBlock5(char fill) {
    const std::vector<char> data(512, fill);
    machine.RamWrite(buffer, data.data(), 512);
    return driver.ReadWriteCommand(nvme::io::kWrite, 5, 1, buffer);
  }
  uint32_t Dword(uint64_t page, uint32_t slot) {
    uint32_t value = 0;
    machine.RamRead(page + slot * 4ull, &value, sizeof value);
    return value;
  }

  CoreMachine machine;
  NvmeDriver driver{machine};
  const uint64_t buffer = driver.pages().Take();
};

TEST_F(ShadowDoorbellsOnQueuesInUse, ZeroedPagesAreNotTakenForDoorbells) {
  const uint64_t doorbells = driver.pages().Take();
  const uint64_t events = driver.pages().Take();
  const std::vector<uint8_t> zeros(2 * nvme::kPageSize);
  machine.RamWrite(doorbells, zeros.data(), static_cast<uint32_t>(zeros.size()));
  SubmissionEntry config = Command(admin::kDoorbellBufferConfig);
  config.prp1 = doorbells;
  config.prp2 = events;
  ASSERT_EQ(driver.Execute(0, config), Status::kSuccess);
  machine.RunUntilIdle();
  EXPECT_FALSE(driver.Reap(1).has_value()) << "no command of the previous lap ran again";
  EXPECT_EQ(machine.storage().bytes()[5 * 512], 'B');
  EXPECT_EQ(Dword(doorbells, 2), 2u) << "the page holds the queue's tail";
  EXPECT_EQ(Dword(doorbells, 3), 2u) << "and its head";
  EXPECT_EQ(Dword(doorbells, 4), 0u) << "a queue not created is at zero";
  driver.Place(1, Command(nvme::io::kFlush, 1));
  const uint32_t tail = 3;
  machine.RamWrite(doorbells + 2 * 4, &tail, sizeof tail);
  machine.controller().ProcessQueues();
  EXPECT_TRUE(driver.Reap(1).has_value()) << "the next tail, written to the page, runs";
}

TEST_F(ShadowDoorbellsOnQueuesInUse, TheDriversConfigurationGoesOnWhereTheQueuesAre) {
  ASSERT_EQ(driver.ConfigureShadowDoorbells(), Status::kSuccess);
  const uint64_t spared = driver.spared_doorbells();
  for (int command = 0; command < 12; ++command) {
    const auto completion = driver.Run(1, Command(nvme::io::kFlush, 1));
    ASSERT_TRUE(completion.has_value()) << "command " << command;
    EXPECT_EQ(completion->sq_head, (command + 3) % 8);
  }
  EXPECT_FALSE(driver.Reap(1).has_value()) << "one completion each";
  EXPECT_GT(driver.spared_doorbells(), spared) << "the doorbells went through the shadow page";
  EXPECT_EQ(machine.storage().bytes()[5 * 512], 'B');
}

}  // namespace
}  // namespace nvme_test
