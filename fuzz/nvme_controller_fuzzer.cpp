// Fuzzes the NVMe example's controller core as a hostile guest drives it: submission entries of
// any content on the admin and two I/O queues (with addresses steered into guest RAM often
// enough to reach the data paths), register writes and reads of any offset and width, guest RAM
// changes (PRP lists, queue contents), resets. Sanitizers catch any access outside guest RAM or
// the namespace; the checks below catch a register file or a completion that breaks its rules.
#include <cstddef>
#include <algorithm>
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

// Whether [address, address + length) meets [begin, end); every range here is far from wrapping.
bool Overlaps(uint64_t address, uint64_t length, uint64_t begin, uint64_t end) {
  return address < end && begin < address + length;
}

// Holds the controller to the completions it posted. The driver reads a completion as whatever
// its ring holds where the phase tag matches, so it vouches for one only while nothing but its
// own commands and the controller's posting has touched its rings and doorbells: the input may
// write into a ring itself (the RAM step), send a command's data there, ring a doorbell behind
// the driver's back, reset the controller through CC or replace a queue. Until the next set-up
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
    outstanding_.clear();
  }
  void TouchRam(uint64_t address, uint64_t length) {
    if (Overlaps(address, length, kFirstPage, rings_end_)) trusted_ = false;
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
    outstanding_[queue].insert(entry.command_id);
  }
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
  std::map<uint16_t, std::set<uint16_t>> outstanding_;  // command IDs by queue
};

void SubmitEntry(FuzzInput& input, nvme_test::NvmeDriver& driver, CompletionCheck& check) {
  const auto queue = static_cast<uint16_t>(input.TakeBelow(3));
  auto entry = TakeCommand(input, queue == 0, kRamBytes, kNamespaceBytes);
  entry.command_id = driver.Place(queue, entry);
  check.Submit(queue, entry);
  driver.Ring(queue);
  while (const auto completion = driver.Reap(queue)) check.Reaped(queue, *completion);
}

// A driver with its queues set up afresh; each set-up takes the same pages from kFirstPage on.
void SetUp(nvme_test::CoreMachine& machine, std::optional<nvme_test::NvmeDriver>& driver, CompletionCheck& check) {
  driver.emplace(machine, kFirstPage);
  FUZZ_CHECK(SetUpQueues(*driver));  // whatever came before, a reset brings the controller back
  check.Trust(driver->pages().Take(0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const bool rings_mapped = input.TakeBool();
  nvme_test::CoreMachine machine({kRamBytes, kNamespaceBytes, rings_mapped});
  CompletionCheck check(machine, rings_mapped);
  std::optional<nvme_test::NvmeDriver> driver;
  SetUp(machine, driver, check);

  for (int step = 0; step < 256 && !input.empty(); ++step) {
    switch (input.TakeBelow(6)) {
      case 0: SubmitEntry(input, *driver, check); break;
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
        SetUp(machine, driver, check);
        break;
    }
    FUZZ_CHECK((machine.Read32(reg::kCsts) & ~kKnownStatusBits) == 0);
  }
  return 0;
}
