// Fuzzes the NVMe example's controller core as a hostile guest drives it: submission entries of
// any content on the admin and two I/O queues (with addresses steered into guest RAM often
// enough to reach the data paths), register writes and reads of any offset and width, guest RAM
// changes (PRP lists, queue contents), resets. Sanitizers catch any access outside guest RAM or
// the namespace; the checks below catch a register file or a completion that breaks its rules,
// and a completion the guest never hears of: the driver reaps a queue only once its vector has
// interrupted since it last reaped there, as an interrupt-driven guest does, and at the end of
// the input, with every vector unmasked and past any coalescing time, no entry may be left that
// no interrupt announced.
#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core_machine.h"
#include "fuzz_input.h"
#include "nvme_driver.h"
#include "nvme_fuzz_commands.h"
#include "registers.h"

namespace {

using libostrel::fuzzing::FuzzInput;
using libostrel::fuzzing::TakeCommand;
namespace reg = nvme::reg;

constexpr uint64_t kRamBytes = 1 << 20;
constexpr uint64_t kNamespaceBytes = 256 << 10;
constexpr uint64_t kFirstPage = 0x10000;
constexpr uint32_t kKnownStatusBits = reg::kCstsReady | reg::kCstsFatal | reg::kCstsShstMask;

bool SetUpQueues(nvme_test::NvmeDriver& driver) {
  return driver.Enable(8) && driver.CreateQueuePair(1, 8, 1) == nvme::Status::kSuccess &&
         driver.CreateQueuePair(2, 16, 7) == nvme::Status::kSuccess;
}
constexpr uint16_t kQueues = 3;  // the admin queue and the two above
constexpr uint16_t kVectors[kQueues] = {0, 1, 7};
// Longer than the longest Aggregation Time (255 x 100 us).
constexpr uint64_t kPastEveryAggregationTime = 25600;

// Whether [address, address + length) meets [begin, end); every range here is far from wrapping.
bool Overlaps(uint64_t address, uint64_t length, uint64_t begin, uint64_t end) {
  return address < end && begin < address + length;
}

// Holds the controller to the completions it posted. The driver reads a completion as whatever
// its ring holds where the phase tag matches, so it vouches for one only while nothing but its
// own commands and the controller's posting has touched its rings and doorbells: the input may
// write into a ring itself (the RAM step), send a command's data there, ring a doorbell behind
// the driver's back (a register, or a shadow doorbell page it gave the controller), give the
// controller a doorbell buffer over the rings (which it writes), reset the controller through CC
// or replace a queue. Until the next set-up
// its completions are then reaped without being checked. With copied rings a completion reaches
// guest RAM through the same GuestMemory::Write as a command's data, so the machine cannot tell
// them apart: completions are checked only where the rings are mapped.
class CompletionCheck {
 public:
  CompletionCheck(nvme_test::CoreMachine& machine, bool rings_mapped) : rings_mapped_(rings_mapped) {
    machine.WatchWrites([this](uint64_t address, size_t length) { TouchRam(address, length); });
  }

  // The driver's queues are set up in [kFirstPage, rings_end): nothing is left of what came before.
  void Trust(uint64_t rings_end) {
    rings_end_ = rings_end;
    trusted_ = rings_mapped_;
    heads_agree_ = true;
    shadow_pages_.clear();
    outstanding_.clear();
  }
  void TouchRam(uint64_t address, uint64_t length) {
    if (Overlaps(address, length, kFirstPage, rings_end_)) trusted_ = false;
    for (const uint64_t page : shadow_pages_) {
      if (Overlaps(address, length, page, page + nvme::kPageSize)) trusted_ = false;
    }
  }
  void TouchRegisters(uint64_t offset, uint32_t size) {
    if (Overlaps(offset, size, reg::kCc, reg::kCc + 4) || offset + size > reg::kDoorbells) trusted_ = false;
  }
  void Submit(uint16_t queue, const nvme::SubmissionEntry& entry) {
    namespace admin = nvme::admin;
    if (queue == 0 && (entry.opcode == admin::kCreateSubmissionQueue || entry.opcode == admin::kCreateCompletionQueue ||
                       entry.opcode == admin::kDeleteSubmissionQueue || entry.opcode == admin::kDeleteCompletionQueue)) {
      trusted_ = false;
    }
    // Shadow doorbells the driver does not know of: the controller takes heads and tails from a
    // page the driver never writes, so the two may disagree on what is consumed (which leaves
    // every completion posted a true one).
    if (queue == 0 && entry.opcode == admin::kDoorbellBufferConfig) {
      heads_agree_ = false;
      const uint64_t doorbells = entry.prp1 & ~uint64_t{nvme::kPageSize - 1};
      const uint64_t events = entry.prp2 & ~uint64_t{nvme::kPageSize - 1};
      shadow_pages_.push_back(doorbells);
      for (const uint64_t page : {doorbells, events}) {
        if (Overlaps(page, nvme::kPageSize, kFirstPage, rings_end_)) trusted_ = false;
      }
    }
    outstanding_[queue].insert(entry.command_id);
  }
  // Whether every entry the driver sees unconsumed is one the controller counts as unconsumed.
  bool heads_agree() const { return trusted_ && heads_agree_; }
  void Reaped(uint16_t queue, const nvme::CompletionEntry& completion) {
    if (!trusted_) return;
    // A command the driver issued on this queue and had no completion for yet.
    FUZZ_CHECK(outstanding_[queue].erase(completion.command_id) == 1);
    FUZZ_CHECK(completion.sq_id == queue);
    const uint32_t type = (completion.status >> 9) & 7;
    FUZZ_CHECK(type <= 1);  // generic or command specific: nothing else is ever reported
  }

 private:
  const bool rings_mapped_;
  uint64_t rings_end_ = kFirstPage;
  bool trusted_ = false;
  bool heads_agree_ = false;
  std::vector<uint64_t> shadow_pages_;  // doorbell pages the input gave the controller
  std::map<uint16_t, std::set<uint16_t>> outstanding_;  // command IDs by queue
};

// The guest's interrupt handler: a queue is read only when its vector interrupted since the
// handler last consumed there, then until an entry of the old phase, and its head written once.
class InterruptHandler {
 public:
  InterruptHandler(nvme_test::CoreMachine& machine, CompletionCheck& check) : machine_(machine), check_(check) {}

  // Interrupts from here on are the ones the handler answers.
  void Start() {
    for (size_t& seen : consumed_at_) seen = machine_.interrupts().size();
  }
  bool Interrupted(uint16_t queue) const {
    const auto& raised = machine_.interrupts();
    return std::find(raised.begin() + static_cast<ptrdiff_t>(consumed_at_[queue]), raised.end(), kVectors[queue]) !=
           raised.end();
  }
  // Reaps the queue if its vector interrupted; answers whether it consumed anything.
  bool Handle(nvme_test::NvmeDriver& driver, uint16_t queue) {
    if (!Interrupted(queue)) return false;
    consumed_at_[queue] = machine_.interrupts().size();
    bool consumed = false;
    while (const auto completion = driver.Consume(queue)) {
      check_.Reaped(queue, *completion);
      consumed = true;
    }
    if (consumed) driver.RingHead(queue);
    return consumed;
  }

  // The guest stops and waits for its completions: every vector unmasked, time past any
  // coalescing, the handler run until no interrupt comes. An entry left then was never announced,
  // and a guest that waits for its interrupt would wait for ever.
  void CheckNothingLeftUnannounced(nvme_test::NvmeDriver& driver) {
    const uint32_t status = machine_.Read32(reg::kCsts);
    if (!check_.heads_agree() || (status & (reg::kCstsReady | reg::kCstsFatal)) != reg::kCstsReady) return;
    machine_.controller().WriteRegister(reg::kIntmc, 4, 0xFFFFFFFF);
    for (bool consumed = true; consumed;) {
      machine_.AdvanceClock(kPastEveryAggregationTime);
      machine_.controller().ProcessQueues();
      consumed = false;
      for (uint16_t queue = 0; queue < kQueues; ++queue) consumed |= Handle(driver, queue);
    }
    for (uint16_t queue = 0; queue < kQueues; ++queue) FUZZ_CHECK(!driver.Consume(queue).has_value());
  }

 private:
  nvme_test::CoreMachine& machine_;
  CompletionCheck& check_;
  std::array<size_t, kQueues> consumed_at_{};  // the interrupt count when the handler last read each queue
};

void SubmitEntry(FuzzInput& input, nvme_test::NvmeDriver& driver, CompletionCheck& check, InterruptHandler& handler) {
  const auto queue = static_cast<uint16_t>(input.TakeBelow(3));
  auto entry = TakeCommand(input, queue == 0, kRamBytes, kNamespaceBytes);
  entry.command_id = driver.Place(queue, entry);
  check.Submit(queue, entry);
  driver.Ring(queue);
  handler.Handle(driver, queue);
}

// A driver with its queues set up afresh; each set-up takes the same pages from kFirstPage on.
void SetUp(nvme_test::CoreMachine& machine, std::optional<nvme_test::NvmeDriver>& driver, CompletionCheck& check,
           InterruptHandler& handler) {
  driver.emplace(machine, kFirstPage);
  FUZZ_CHECK(SetUpQueues(*driver));  // whatever came before, a reset brings the controller back
  check.Trust(driver->pages().Take(0));
  handler.Start();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const bool rings_mapped = input.TakeBool();
  // One machine of each kind for the whole run, restarted for each input as if just made.
  static nvme_test::CoreMachine mapped_machine({kRamBytes, kNamespaceBytes, true});
  static nvme_test::CoreMachine copied_machine({kRamBytes, kNamespaceBytes, false});
  nvme_test::CoreMachine& machine = rings_mapped ? mapped_machine : copied_machine;
  machine.Restart();
  CompletionCheck check(machine, rings_mapped);
  InterruptHandler handler(machine, check);
  std::optional<nvme_test::NvmeDriver> driver;
  SetUp(machine, driver, check, handler);

  for (int step = 0; step < 256 && !input.empty(); ++step) {
    switch (input.TakeBelow(6)) {
      case 0: SubmitEntry(input, *driver, check, handler); break;
      case 1: {
        const uint64_t offset = input.TakeBelow(reg::kBarSize / 4) * 4ull;
        const uint32_t size = input.TakeBool() ? 8 : 4;
        const auto value = input.Take<uint64_t>();
        check.TouchRegisters(offset, size);
        if (machine.controller().WriteRegister(offset, size, value)) machine.controller().ProcessQueues();
        break;
      }
      case 2: {
        const uint64_t offset = input.TakeBelow(reg::kBarSize);
        machine.controller().ReadRegister(offset, 1 + input.TakeBelow(8));
        break;
      }
      case 3: {
        const uint64_t address = input.TakeBelow(kRamBytes);
        std::vector<uint8_t> bytes(1 + input.TakeBelow(64));
        for (auto& byte : bytes) byte = input.Take<uint8_t>();
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(bytes.size(), kRamBytes - address));
        check.TouchRam(address, length);
        machine.RamWrite(address, bytes.data(), length);
        break;
      }
      case 4:
        // A pass, up to 2.55 ms later (what coalescing waits for), or what the device's worker
        // does before it sleeps.
        if (input.TakeBool()) {
          machine.AdvanceClock(input.Take<uint8_t>() * 10u);
          machine.controller().ProcessQueues();
          // An interrupt coalescing still holds is not yet due: a pass raises every one that is.
          const auto due = machine.controller().HeldInterruptDue();
          FUZZ_CHECK(!due || *due > machine.Microseconds());
        } else {
          machine.controller().ArmDoorbellEvents();
        }
        break;
      case 5:
        if (input.TakeBool()) machine.controller().Reset();
        driver->Disable();
        SetUp(machine, driver, check, handler);
        break;
    }
    FUZZ_CHECK((machine.Read32(reg::kCsts) & ~kKnownStatusBits) == 0);
  }
  handler.CheckNothingLeftUnannounced(*driver);
  machine.WatchWrites(nullptr);  // the check goes with this input
  return 0;
}
