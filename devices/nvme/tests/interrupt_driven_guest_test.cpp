// An interrupt-driven guest against the controller core: it reaps its completion queues only in
// its interrupt handler, which runs some time after the interrupt came, while its submissions,
// vector masks (INTMS, INTMC), vectors shared by queues and interrupt coalescing vary at random.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <random>
#include <string>

#include "core_machine.h"
#include "nvme_driver.h"
#include "registers.h"

namespace nvme_test {
namespace {

namespace reg = nvme::reg;

struct GuestSetting {
  const char* name;
  bool masks;       // the guest masks and unmasks vectors as it goes
  bool coalescing;  // Interrupt Coalescing with a threshold and time drawn per run
};

class InterruptDrivenGuest {
 public:
  InterruptDrivenGuest(uint32_t seed, const GuestSetting& setting) : random_(seed), setting_(setting) {}

  // Plays the guest for `steps` steps, then stops submitting and handles interrupts until the
  // controller raises no more. Answers what is left unanswered then; empty when nothing is.
  std::string Play(int steps) {
    if (!driver_.Enable()) return "not enabled";
    for (uint16_t q = 1; q <= kQueues; ++q) {
      vector_[q] = static_cast<uint16_t>(1 + Below(kVectors));
      entries_[q] = kQueueSizes[Below(kQueueSizes.size())];
      if (driver_.CreateQueuePair(q, entries_[q], vector_[q]) != Status::kSuccess) return "queue not created";
    }
    if (setting_.coalescing) {
      const uint32_t value = (1 + Below(5)) << 8 | Below(8);  // 100 to 500 us, 1 to 8 entries
      if (driver_.Execute(0, Command(nvme::admin::kSetFeatures, 0, nvme::feature::kInterruptCoalescing, value)) !=
          Status::kSuccess) {
        return "coalescing refused";
      }
    }
    machine_.ClearInterrupts();
    for (int step = 0; step < steps; ++step) {
      switch (Below(setting_.masks ? 6 : 5)) {
        case 0:
        case 1: Submit(); break;
        case 2:
        case 3: HandleOne(); break;
        case 4: WorkerPass(); break;
        case 5: ToggleMask(); break;
      }
      Collect();
    }
    if (masked_ != 0) machine_.Write32(reg::kIntmc, masked_);
    masked_ = 0;
    for (int round = 0; round < 10000; ++round) {
      Collect();
      if (!arrived_.empty()) {
        HandleOne();
        continue;
      }
      const size_t raised = machine_.interrupts().size();
      machine_.AdvanceClock(kPastEveryAggregationTime);
      machine_.controller().ProcessQueues();
      if (machine_.interrupts().size() == raised) break;
    }
    std::string left;
    for (uint16_t q = 1; q <= kQueues; ++q) {
      if (outstanding_[q] == 0) continue;
      left += "queue " + std::to_string(q) + " (" + std::to_string(entries_[q]) + " entries, vector " +
              std::to_string(vector_[q]) + "): " + std::to_string(outstanding_[q]) + " commands unanswered; ";
    }
    return left;
  }

 private:
  static constexpr uint16_t kQueues = 3;
  static constexpr uint32_t kVectors = 2;  // vectors 1 and 2 for three queues: some always share
  static constexpr std::array<uint32_t, 3> kQueueSizes{2, 4, 8};  // small rings, which lap often
  static constexpr uint64_t kPastEveryAggregationTime = 100 * 256;

  uint32_t Below(size_t bound) { return static_cast<uint32_t>(random_() % bound); }

  // A few commands on one queue, as many as it has room for, and one doorbell.
  void Submit() {
    const auto q = static_cast<uint16_t>(1 + Below(kQueues));
    const uint32_t count = 1 + Below(3);
    bool placed = false;
    for (uint32_t i = 0; i < count && outstanding_[q] + 1 < entries_[q]; ++i) {
      driver_.Place(q, Command(nvme::io::kFlush, 1));
      ++outstanding_[q];
      placed = true;
    }
    if (placed) driver_.Ring(q);
  }

  // The handler of the oldest interrupt not yet handled: every queue on its vector, each read
  // until an entry of the old phase, then its head written once.
  void HandleOne() {
    if (arrived_.empty()) return;
    const uint16_t vector = arrived_.front();
    arrived_.pop_front();
    for (uint16_t q = 1; q <= kQueues; ++q) {
      if (vector_[q] != vector) continue;
      uint32_t consumed = 0;
      for (; driver_.Consume(q); ++consumed) --outstanding_[q];
      if (consumed != 0) driver_.RingHead(q);
    }
  }

  // The device's worker running the queues again some time later, as when a held interrupt falls due.
  void WorkerPass() {
    machine_.AdvanceClock(Below(300));
    machine_.controller().ProcessQueues();
  }

  void ToggleMask() {
    const uint32_t bit = 1u << (1 + Below(kVectors));
    machine_.Write32((masked_ & bit) != 0 ? reg::kIntmc : reg::kIntms, bit);
    masked_ ^= bit;
  }

  // Interrupts the controller signalled since the last look, for the handler to take in turn.
  void Collect() {
    const auto& raised = machine_.interrupts();
    for (; seen_ < raised.size(); ++seen_) {
      if (raised[seen_] != 0) arrived_.push_back(raised[seen_]);
    }
  }

  std::mt19937 random_;
  const GuestSetting setting_;
  CoreMachine machine_{CoreMachine::Options{.ram_bytes = 2 << 20, .namespace_bytes = 64 << 10}};
  NvmeDriver driver_{machine_};
  std::array<uint16_t, kQueues + 1> vector_{};
  std::array<uint32_t, kQueues + 1> entries_{};
  std::array<uint32_t, kQueues + 1> outstanding_{};  // submitted and not yet reaped
  std::deque<uint16_t> arrived_;
  size_t seen_ = 0;
  uint32_t masked_ = 0;
};

TEST(InterruptDrivenGuest, EveryCommandIsAnnouncedWhateverTheOrderOfHandlersMasksAndCoalescing) {
  constexpr uint32_t kRuns = 400;
  const GuestSetting settings[] = {
      {"neither masks nor coalescing", false, false},
      {"masks", true, false},
      {"coalescing", false, true},
      {"masks and coalescing", true, true},
  };
  for (const GuestSetting& setting : settings) {
    uint32_t failed = 0;
    std::string first;
    for (uint32_t seed = 0; seed < kRuns; ++seed) {
      const std::string left = InterruptDrivenGuest(seed, setting).Play(400);
      if (!left.empty() && failed++ == 0) first = "seed " + std::to_string(seed) + ": " + left;
    }
    EXPECT_EQ(failed, 0u) << setting.name << ": " << failed << " of " << kRuns << " runs left commands unanswered, "
                          << "the first " << first;
  }
}

}  // namespace
}  // namespace nvme_test
