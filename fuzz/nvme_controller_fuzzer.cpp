// Fuzzes the NVMe example's controller core as a hostile guest drives it: submission entries of
// any content on the admin and two I/O queues (with addresses steered into guest RAM often
// enough to reach the data paths), register writes and reads of any offset and width, guest RAM
// changes (PRP lists, queue contents), resets. Sanitizers catch any access outside guest RAM or
// the namespace; the checks below catch a register file or a completion that breaks its rules.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core_machine.h"
#include "fuzz_input.h"
#include "nvme_driver.h"
#include "registers.h"

namespace {

using libostrel::fuzzing::FuzzInput;
namespace reg = nvme::reg;

constexpr uint64_t kRamBytes = 1 << 20;
constexpr uint64_t kNamespaceBytes = 256 << 10;
constexpr uint64_t kFirstPage = 0x10000;
constexpr uint8_t kAdminOpcodes[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0C};
constexpr uint8_t kIoOpcodes[] = {0x00, 0x01, 0x02, 0x08, 0x09};
constexpr uint32_t kKnownStatusBits = reg::kCstsReady | reg::kCstsFatal | reg::kCstsShstMask;

bool SetUpQueues(nvme_test::NvmeDriver& driver) {
  return driver.Enable(8) && driver.CreateQueuePair(1, 8, 1) == nvme::Status::kSuccess &&
         driver.CreateQueuePair(2, 16, 7) == nvme::Status::kSuccess;
}

void SubmitEntry(FuzzInput& input, nvme_test::NvmeDriver& driver) {
  const auto queue = static_cast<uint16_t>(input.TakeBelow(3));
  auto entry = input.Take<nvme::SubmissionEntry>();
  const auto steer = input.Take<uint8_t>();
  if (steer & 1) entry.prp1 %= kRamBytes;
  if (steer & 2) entry.prp2 %= kRamBytes;
  if (steer & 4) entry.nsid = 1;
  if (steer & 8) {
    entry.opcode = queue == 0 ? kAdminOpcodes[entry.opcode % sizeof kAdminOpcodes]
                              : kIoOpcodes[entry.opcode % sizeof kIoOpcodes];
  }
  if (steer & 16) entry.flags = 0;
  // Small block counts and blocks inside the namespace, so reads and writes move data.
  if (steer & 32) entry.cdw12 &= 0x3F, entry.cdw11 = 0, entry.cdw10 %= kNamespaceBytes / 512;
  driver.Place(queue, entry);
  driver.Ring(queue);
  while (const auto completion = driver.Reap(queue)) {
    const uint32_t type = (completion->status >> 9) & 7;
    FUZZ_CHECK(type <= 1);  // generic or command specific: nothing else is ever reported
    FUZZ_CHECK(completion->sq_id == queue);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  nvme_test::CoreMachine machine({kRamBytes, kNamespaceBytes, input.TakeBool()});
  // Each setup takes fresh pages; a new driver after each reset keeps them inside guest RAM.
  std::optional<nvme_test::NvmeDriver> driver(std::in_place, machine, kFirstPage);
  FUZZ_CHECK(SetUpQueues(*driver));

  for (int step = 0; step < 256 && !input.empty(); ++step) {
    switch (input.TakeBelow(6)) {
      case 0: SubmitEntry(input, *driver); break;
      case 1: {
        const uint64_t offset = input.TakeBelow(reg::kBarSize / 4) * 4ull;
        const uint32_t size = input.TakeBool() ? 8 : 4;
        const auto value = input.Take<uint64_t>();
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
        machine.RamWrite(address, bytes.data(), length);
        break;
      }
      case 4:
        // A pass, or what the device's worker does before it sleeps.
        if (input.TakeBool()) {
          machine.controller().ProcessQueues();
        } else {
          machine.controller().ArmDoorbellEvents();
        }
        break;
      case 5:
        if (input.TakeBool()) machine.controller().Reset();
        driver->Disable();
        driver.emplace(machine, kFirstPage);
        FUZZ_CHECK(SetUpQueues(*driver));  // whatever came before, a reset brings the controller back
        break;
    }
    FUZZ_CHECK((machine.Read32(reg::kCsts) & ~kKnownStatusBits) == 0);
  }
  return 0;
}
