// Interrupt coalescing: the Aggregation Threshold and Time, the queues and entries it never holds
// back, Interrupt Vector Configuration, and a held interrupt going out once due.
#include <gtest/gtest.h>

#include "core_machine.h"
#include "nvme_driver.h"

namespace nvme_test {
namespace {

namespace admin = nvme::admin;
namespace feature = nvme::feature;
namespace io = nvme::io;

// Aggregation Time in bits 15:8 (100 us units), Aggregation Threshold in bits 7:0 (0's based).
constexpr uint32_t Coalescing(uint32_t time_100us, uint32_t threshold_entries) {
  return time_100us << 8 | (threshold_entries - 1);
}
constexpr uint32_t kCoalescingDisable = 1u << 16;

class InterruptCoalescing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  }

  Status SetFeature(uint8_t id, uint32_t value) {
    return driver.Execute(0, Command(admin::kSetFeatures, 0, id, value));
  }
  // A command on the queue, rung on its own (one pass), left unreaped; answers the interrupts since.
  size_t Submit(uint16_t queue, const SubmissionEntry& entry) {
    machine.ClearInterrupts();
    driver.Place(queue, entry);
    driver.Ring(queue);
    return machine.interrupts().size();
  }
  size_t SubmitFlush(uint16_t queue = 1) { return Submit(queue, Command(io::kFlush, 1)); }
  // What the worker does when a held interrupt falls due: a pass with nothing else to run.
  size_t PassAfter(uint64_t microseconds) {
    machine.ClearInterrupts();
    machine.AdvanceClock(microseconds);
    machine.controller().ProcessQueues();
    return machine.interrupts().size();
  }

  CoreMachine machine;
  NvmeDriver driver{machine};
};

TEST_F(InterruptCoalescing, TheThresholdsEntriesRaiseTheVectorAndEitherFieldAtZeroTurnsItOff) {
  struct Case {
    const char* name;
    uint32_t setting;
    int first_interrupting;  // the command whose completion raises the vector, counting from 1
  };
  const Case cases[] = {
      {"default", 0, 1},
      {"four entries within 200 us", Coalescing(2, 4), 4},
      {"a threshold of one entry", Coalescing(2, 1), 1},
      {"no aggregation time", Coalescing(0, 4), 1},
      {"the largest threshold, 25.5 ms", Coalescing(255, 256), 15},  // the 15th leaves the queue full
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(driver.Disable());
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
    ASSERT_EQ(SetFeature(feature::kInterruptCoalescing, c.setting), Status::kSuccess) << c.name;
    for (int command = 1; command <= c.first_interrupting; ++command) {
      const size_t raised = SubmitFlush();
      if (command < c.first_interrupting) {
        EXPECT_EQ(raised, 0u) << c.name << ": command " << command << " held back";
      } else {
        EXPECT_EQ(machine.interrupts(), (std::vector<uint16_t>{1})) << c.name << ": command " << command;
      }
    }
    // Once the guest has consumed everything, the count starts again.
    EXPECT_EQ(driver.WaitFor(1, c.first_interrupting).size(), static_cast<size_t>(c.first_interrupting)) << c.name;
    if (c.first_interrupting > 1) {
      EXPECT_EQ(SubmitFlush(), 0u) << c.name << ": a new count";
    }
  }
}

TEST_F(InterruptCoalescing, AHeldInterruptGoesOutOnceTheAggregationTimeHasPassed) {
  ASSERT_EQ(SetFeature(feature::kInterruptCoalescing, Coalescing(2, 8)), Status::kSuccess);
  EXPECT_FALSE(machine.controller().HeldInterruptDue().has_value()) << "nothing held yet";
  const uint64_t posted_at = machine.Microseconds();
  EXPECT_EQ(SubmitFlush(), 0u);
  EXPECT_EQ(machine.controller().HeldInterruptDue(), posted_at + 200) << "the worker is told when to look again";
  EXPECT_EQ(PassAfter(100), 0u);
  EXPECT_EQ(SubmitFlush(), 0u) << "a second entry does not restart the time";
  EXPECT_EQ(machine.controller().HeldInterruptDue(), posted_at + 200);
  EXPECT_EQ(PassAfter(99), 0u);
  EXPECT_EQ(PassAfter(1), 1u) << "due: a pass with nothing to run raises it";
  EXPECT_FALSE(machine.controller().HeldInterruptDue().has_value());
  EXPECT_EQ(driver.WaitFor(1, 2).size(), 2u);
}

TEST_F(InterruptCoalescing, EntriesLeftWhenTheGuestAnswersAreAnnouncedWithinTheTime) {
  ASSERT_EQ(SetFeature(feature::kInterruptCoalescing, Coalescing(1, 2)), Status::kSuccess);
  EXPECT_EQ(SubmitFlush(), 0u);
  EXPECT_EQ(SubmitFlush(), 1u) << "the threshold";
  EXPECT_EQ(SubmitFlush(), 0u) << "the guest has not answered";
  // The handler consumes one entry and stops: two are left, posted before and after the interrupt.
  machine.ClearInterrupts();
  ASSERT_TRUE(driver.Reap(1).has_value());
  EXPECT_TRUE(machine.interrupts().empty()) << "one entry since the last interrupt: below the threshold";
  EXPECT_EQ(PassAfter(100), 1u) << "but not held past the aggregation time";
  EXPECT_EQ(driver.WaitFor(1, 2).size(), 2u);
}

TEST_F(InterruptCoalescing, TheAdminQueueAVectorWithCoalescingDisabledAndErrorsInterruptAtOnce) {
  ASSERT_EQ(driver.CreateQueuePair(2, 16, 2), Status::kSuccess);
  ASSERT_EQ(SetFeature(feature::kInterruptCoalescing, Coalescing(10, 8)), Status::kSuccess);
  ASSERT_EQ(SetFeature(feature::kInterruptVectorConfiguration, kCoalescingDisable | 2), Status::kSuccess);
  EXPECT_EQ(Submit(0, Command(admin::kGetFeatures, 0, feature::kArbitration)), 1u) << "the admin queue";
  EXPECT_EQ(machine.interrupts(), (std::vector<uint16_t>{0}));
  ASSERT_TRUE(driver.Reap(0).has_value());
  EXPECT_EQ(SubmitFlush(2), 1u) << "vector 2 has coalescing disabled";
  EXPECT_EQ(SubmitFlush(1), 0u) << "vector 1 coalesces";
  const uint64_t buffer = driver.pages().Take(1);
  const SubmissionEntry past_the_end =
      driver.ReadWriteCommand(io::kRead, machine.controller().block_count(), 8, buffer);
  EXPECT_EQ(Submit(1, past_the_end), 1u) << "an error status is announced at once, with the entry before it";
  const auto completions = driver.WaitFor(1, 2);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(nvme::DecodeStatus(completions[1].status), Status::kLbaOutOfRange);
  // Clearing the bit lets vector 2 coalesce like the others.
  ASSERT_EQ(SetFeature(feature::kInterruptVectorConfiguration, 2), Status::kSuccess);
  EXPECT_EQ(driver.WaitFor(2, 1).size(), 1u);
  EXPECT_EQ(SubmitFlush(2), 0u);
}

TEST_F(InterruptCoalescing, InterruptVectorConfigurationIsKeptPerVectorUntilReset) {
  uint32_t value = 0;
  ASSERT_EQ(SetFeature(feature::kInterruptVectorConfiguration, kCoalescingDisable | 5), Status::kSuccess);
  ASSERT_EQ(driver.Execute(0, Command(admin::kGetFeatures, 0, feature::kInterruptVectorConfiguration, 5), &value),
            Status::kSuccess);
  EXPECT_EQ(value, kCoalescingDisable | 5);
  ASSERT_EQ(driver.Execute(0, Command(admin::kGetFeatures, 0, feature::kInterruptVectorConfiguration, 4), &value),
            Status::kSuccess);
  EXPECT_EQ(value, 4u) << "another vector keeps coalescing";
  ASSERT_EQ(
      driver.Execute(0, Command(admin::kGetFeatures, 0, feature::kInterruptVectorConfiguration | 1u << 8, 5), &value),
      Status::kSuccess);
  EXPECT_EQ(value, 5u) << "the default";
  EXPECT_EQ(SetFeature(feature::kInterruptVectorConfiguration, kCoalescingDisable | 8), Status::kInvalidField)
      << "eight vectors offered";
  EXPECT_EQ(driver.Execute(0, Command(admin::kGetFeatures, 0, feature::kInterruptVectorConfiguration, 0xFFFF)),
            Status::kInvalidField);
  ASSERT_TRUE(driver.Disable());
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.Execute(0, Command(admin::kGetFeatures, 0, feature::kInterruptVectorConfiguration, 5), &value),
            Status::kSuccess);
  EXPECT_EQ(value, 5u) << "a controller reset clears it";
}

TEST_F(InterruptCoalescing, AControllerResetForgetsTheSettingAndWhatWasHeld) {
  ASSERT_EQ(SetFeature(feature::kInterruptCoalescing, Coalescing(10, 8)), Status::kSuccess);
  EXPECT_EQ(SubmitFlush(), 0u);
  ASSERT_TRUE(driver.Disable());
  EXPECT_FALSE(machine.controller().HeldInterruptDue().has_value());
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  EXPECT_EQ(SubmitFlush(), 1u);
}

}  // namespace
}  // namespace nvme_test
