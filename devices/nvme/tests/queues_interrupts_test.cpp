// Queues and interrupts: phase tags across wraps, full completion queues, many commands on several
// queues, per-queue vectors and masking.
#include <gtest/gtest.h>

#include <set>

#include "core_machine.h"
#include "nvme_driver.h"
#include "registers.h"

namespace nvme_test {
namespace {

namespace reg = nvme::reg;

class QueuesAndInterrupts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Enable()); }

  CoreMachine machine;
  NvmeDriver driver{machine};
};

TEST_F(QueuesAndInterrupts, PhaseTagsFlipAtEveryWrapOfTheCompletionQueue) {
  ASSERT_EQ(driver.CreateQueuePair(1, 4, 1), Status::kSuccess);
  for (int i = 0; i < 13; ++i) {
    const auto completion = driver.Run(1, Command(nvme::io::kFlush, 1));
    ASSERT_TRUE(completion.has_value()) << "command " << i << " lost after a wrap";
    EXPECT_EQ(nvme::DecodeStatus(completion->status), Status::kSuccess);
    EXPECT_EQ(completion->sq_id, 1u);
    EXPECT_EQ(completion->sq_head, (i + 1) % 4);
  }
}

TEST_F(QueuesAndInterrupts, AFullCompletionQueueHoldsBackItsSubmissionsUntilTheHostMakesRoom) {
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  // Seven commands fill the completion queue (one slot stays free); the host does not reap yet.
  const NvmeDriver::Queue& queue = driver.queue(1);
  for (int i = 0; i < 7; ++i) driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);
  nvme::CompletionEntry seventh{};
  machine.RamRead(queue.cq_base + 6 * 16, &seventh, sizeof seventh);
  EXPECT_EQ(seventh.status & 1, 1) << "seven posted";
  // The eighth waits in the submission queue: its slot would be the free one.
  driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);
  nvme::CompletionEntry free_slot{};
  machine.RamRead(queue.cq_base + 7 * 16, &free_slot, sizeof free_slot);
  EXPECT_EQ(free_slot.status, 0) << "nothing posted into the last free slot";
  // Reaping rings the head doorbell, which lets the eighth run.
  EXPECT_EQ(driver.WaitFor(1, 8).size(), 8u);
}

TEST_F(QueuesAndInterrupts, ManyCommandsInFlightOnSeveralQueuesAllComplete) {
  constexpr uint16_t kQueues = 4;
  constexpr int kPerQueue = 30;
  for (uint16_t q = 1; q <= kQueues; ++q) ASSERT_EQ(driver.CreateQueuePair(q, 32, q), Status::kSuccess);
  const uint64_t buffers = driver.pages().Take(kQueues * kPerQueue);
  std::map<uint16_t, std::set<uint16_t>> expected;
  for (uint16_t q = 1; q <= kQueues; ++q) {
    for (int i = 0; i < kPerQueue; ++i) {
      const uint64_t slot = (q - 1u) * kPerQueue + i;
      const uint32_t pattern = static_cast<uint32_t>(slot * 0x01010101u);
      std::vector<uint32_t> block(1024, pattern);
      machine.RamWrite(buffers + slot * 4096, block.data(), 4096);
      expected[q].insert(driver.Place(q, driver.ReadWriteCommand(nvme::io::kWrite, slot * 8, 8, buffers + slot * 4096)));
    }
  }
  machine.ClearInterrupts();
  for (uint16_t q = 1; q <= kQueues; ++q) driver.Ring(q);
  for (uint16_t q = 1; q <= kQueues; ++q) {
    std::set<uint16_t> seen;
    for (const auto& completion : driver.WaitFor(q, kPerQueue)) {
      EXPECT_EQ(nvme::DecodeStatus(completion.status), Status::kSuccess);
      seen.insert(completion.command_id);
    }
    EXPECT_EQ(seen, expected[q]) << "queue " << q;
  }
  for (uint64_t slot = 0; slot < kQueues * kPerQueue; ++slot) {
    uint32_t word = 0;
    std::memcpy(&word, machine.storage().bytes() + slot * 4096 + 4092, 4);
    ASSERT_EQ(word, static_cast<uint32_t>(slot * 0x01010101u)) << "slot " << slot;
  }
  const std::set<uint16_t> vectors(machine.interrupts().begin(), machine.interrupts().end());
  EXPECT_EQ(vectors, (std::set<uint16_t>{1, 2, 3, 4})) << "each queue raised its own vector";
}

TEST_F(QueuesAndInterrupts, EachCompletionRaisesItsQueuesVectorUnlessInterruptsAreOff) {
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 3), Status::kSuccess);
  ASSERT_EQ(driver.CreateQueuePair(2, 8, 5, false), Status::kSuccess);
  machine.ClearInterrupts();
  driver.Run(0, Command(nvme::admin::kGetFeatures, 0, nvme::feature::kArbitration));
  driver.Run(1, Command(nvme::io::kFlush, 1));
  ASSERT_TRUE(driver.Run(2, Command(nvme::io::kFlush, 1)).has_value()) << "polled queue still completes";
  EXPECT_EQ(machine.interrupts(), (std::vector<uint16_t>{0, 3}));
}

TEST_F(QueuesAndInterrupts, AnUnansweredInterruptHoldsBackTheNextUntilTheHeadMoves) {
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  machine.ClearInterrupts();
  driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);
  driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);
  EXPECT_EQ(machine.interrupts().size(), 1u) << "the guest's handler has not run: it will find both";
  ASSERT_TRUE(driver.Reap(1).has_value());
  EXPECT_EQ(machine.interrupts().size(), 2u) << "the head moved and an entry is still unconsumed";
  ASSERT_TRUE(driver.Reap(1).has_value());
  EXPECT_EQ(machine.interrupts().size(), 2u) << "everything consumed: nothing left to announce";
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
  EXPECT_EQ(machine.interrupts().size(), 3u) << "answered: the next completion interrupts at once";
}

TEST_F(QueuesAndInterrupts, AHeadBackAtItsValueOfTheLastInterruptAfterALapIsAnAnswer) {
  ASSERT_EQ(driver.CreateQueuePair(1, 4, 1), Status::kSuccess);
  machine.ClearInterrupts();
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
  ASSERT_EQ(machine.interrupts().size(), 1u) << "raised with the head at 0";
  // Three entries announced by unmasking the vector, each consumed: the head comes round to 0.
  for (int i = 0; i < 3; ++i) {
    machine.Write32(reg::kIntms, 1u << 1);
    driver.Place(1, Command(nvme::io::kFlush, 1));
    driver.Ring(1);
    machine.Write32(reg::kIntmc, 1u << 1);
    ASSERT_TRUE(driver.Reap(1).has_value());
  }
  ASSERT_EQ(machine.interrupts().size(), 4u);
  ASSERT_TRUE(driver.Run(1, Command(nvme::io::kFlush, 1)).has_value());
  EXPECT_EQ(machine.interrupts().size(), 5u) << "the guest consumed everything: the next entry interrupts";
}

TEST(QueueFetching, ACopiedRingIsReadARunAtATimeUpToTheTailAndTheRingsEnd) {
  CoreMachine machine(CoreMachine::Options{.map_queues = false});
  NvmeDriver driver(machine);
  ASSERT_TRUE(driver.Enable());
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  for (int i = 0; i < 5; ++i) driver.Place(1, Command(nvme::io::kFlush, 1));
  uint64_t reads = machine.dma_reads();
  driver.Ring(1);
  EXPECT_EQ(machine.dma_reads() - reads, 1u) << "five entries, one read";
  EXPECT_EQ(driver.WaitFor(1, 5).size(), 5u);
  // Tail 5 to 2 wraps: the run stops at the ring's end and the rest is a second read.
  for (int i = 0; i < 5; ++i) driver.Place(1, Command(nvme::io::kFlush, 1));
  reads = machine.dma_reads();
  driver.Ring(1);
  EXPECT_EQ(machine.dma_reads() - reads, 2u);
  const auto completions = driver.WaitFor(1, 5);
  ASSERT_EQ(completions.size(), 5u);
  for (const auto& completion : completions) EXPECT_EQ(nvme::DecodeStatus(completion.status), Status::kSuccess);
}

TEST_F(QueuesAndInterrupts, AMaskedVectorIsRaisedWhenUnmaskedIfEntriesWait) {
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 2), Status::kSuccess);
  ASSERT_EQ(driver.CreateQueuePair(2, 8, 4), Status::kSuccess);
  machine.Write32(reg::kIntms, 1u << 2 | 1u << 4);
  EXPECT_EQ(machine.Read32(reg::kIntmc), 0x14u) << "both registers read the mask";
  machine.ClearInterrupts();
  driver.Place(1, Command(nvme::io::kFlush, 1));
  driver.Ring(1);
  ASSERT_TRUE(driver.Run(2, Command(nvme::io::kFlush, 1)).has_value());  // reaped while masked
  EXPECT_TRUE(machine.interrupts().empty());
  machine.Write32(reg::kIntmc, 1u << 2 | 1u << 4);
  EXPECT_EQ(machine.interrupts(), (std::vector<uint16_t>{2})) << "vector 4 has nothing left to report";
  EXPECT_EQ(machine.Read32(reg::kIntms), 0u);
  EXPECT_TRUE(driver.Reap(1).has_value());
}

TEST_F(QueuesAndInterrupts, DoorbellsOfMissingQueuesAndBadValuesChangeNothing) {
  ASSERT_EQ(driver.CreateQueuePair(1, 8, 1), Status::kSuccess);
  driver.Place(1, Command(nvme::io::kFlush, 1));
  machine.Write32(reg::SubmissionTailDoorbell(1), 8);    // past the end
  machine.Write32(reg::CompletionHeadDoorbell(1), 3);    // over entries never posted
  machine.Write32(reg::SubmissionTailDoorbell(7), 1);    // no such queue
  machine.Write32(reg::CompletionHeadDoorbell(16), 1);
  machine.Write32(reg::kBarSize - 4, 1);                 // beyond every queue
  EXPECT_FALSE(driver.Reap(1).has_value());
  driver.Ring(1);
  EXPECT_TRUE(driver.Reap(1).has_value()) << "the queue still works";
}

}  // namespace
}  // namespace nvme_test
