// Fuzzes the NVMe controller as a guest reaches it: the device on the kit in the simulator, with
// its worker thread and the kit's MSI path. The scripted driver submits commands of any content
// on the admin and two I/O queues and changes guest RAM, while a second guest thread (another
// vCPU) reads and writes the registers, rings doorbells and turns bus mastering on and off at
// the same time, and the VM powers off and on at points the input chooses. The sanitizers
// (AddressSanitizer or ThreadSanitizer) catch what the threads do to each other; the checks catch
// an interrupt that the guest did not program, a caught exception, and a device that a power
// cycle does not bring back to a working controller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <libostrel/nvme/memory_backend.h>

#include "fuzz_input.h"
#include "hdvsim.h"
#include "log_line_check.h"
#include "nvme_device.h"
#include "nvme_driver.h"
#include "nvme_fuzz_commands.h"
#include "registers.h"
#include "sim_guest_bus.h"

namespace libostrel::fuzzing {
namespace {

namespace reg = nvme::reg;

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x03, 0, 0, 0, 0, 0, 1}};
constexpr uint64_t kRamBytes = 2 << 20;
constexpr uint64_t kNamespaceBytes = 256 << 10;
constexpr uint64_t kFirstPage = 0x10000;
constexpr uint64_t kMsiAddress = 0xFEE00000;
constexpr uint32_t kMsiData = 0x4E;
constexpr uint32_t kOperationsPerThread = 48;
// Long enough for a loaded machine under ThreadSanitizer; a device that takes longer is broken.
constexpr std::chrono::milliseconds kPatience{5000};
// While the other vCPU may disable the controller under the driver, a wait that runs out is no
// fault, only time lost.
constexpr std::chrono::milliseconds kHostilePatience{20};
constexpr uint16_t kCommandRegister = 0x04;
constexpr uint16_t kMemoryAndBusMaster = 0x0006;
constexpr uint16_t kBusMaster = 0x0004;

// The driver's bus. While the other vCPU may spoil what the driver does (hostile), a wait also
// ends, as one that ran out, as soon as what it waits for cannot come: with bus mastering off the
// worker runs no queue, and a controller that is not ready (disabled, or fatal) runs no command.
// The other vCPU may turn them back, but a wait given up is no fault; waiting out the patience
// instead took a third of the fuzzer's time.
class DriverBus final : public nvme_test::GuestBus {
 public:
  explicit DriverBus(HDV_DEVICE instance) : instance_(instance), bus_(instance, kPatience) {}
  void set_hostile(bool hostile) {
    hostile_ = hostile;
    bus_.set_deadline(hostile ? kHostilePatience : kPatience);
  }

  uint32_t Read32(uint64_t offset) override { return bus_.Read32(offset); }
  uint64_t Read64(uint64_t offset) override { return bus_.Read64(offset); }
  void Write32(uint64_t offset, uint32_t value) override { bus_.Write32(offset, value); }
  void Write64(uint64_t offset, uint64_t value) override { bus_.Write64(offset, value); }
  void RamRead(uint64_t address, void* out, uint32_t length) override { bus_.RamRead(address, out, length); }
  void RamWrite(uint64_t address, const void* in, uint32_t length) override { bus_.RamWrite(address, in, length); }
  uint64_t RamSize() const override { return bus_.RamSize(); }
  bool WaitUntil(const std::function<bool()>& done) override {
    if (!hostile_) return bus_.WaitUntil(done);
    bool hopeless = false;
    const bool ended = bus_.WaitUntil([&] { return done() || (hopeless = !CanAnswer()); });
    return ended && !hopeless;
  }

 private:
  bool CanAnswer() {
    uint32_t command = 0;
    if (HdvSimConfigRead(instance_, kCommandRegister, &command) != 0 || (command & kBusMaster) == 0) return false;
    return (bus_.Read32(reg::kCsts) & (reg::kCstsReady | reg::kCstsFatal)) == reg::kCstsReady;
  }

  HDV_DEVICE instance_;
  nvme_test::SimGuestBus bus_;
  bool hostile_ = false;
};

// The VM's side of the function: its HDV instance, the guest bus, and a driver with its queues.
struct Guest {
  HDV_DEVICE instance = nullptr;
  std::optional<DriverBus> bus;
  std::optional<nvme_test::NvmeDriver> driver;
  bool queues = false;  // the driver's queues were set up since the last power-on
};

// Powers the VM on, enumerates the function and programs MSI, as the guest's firmware and OS do.
bool PowerOn(Guest& guest) {
  HdvSimEnumeration found{};
  return HdvSimPowerOn(guest.instance) == 0 && HdvSimEnumerate(guest.instance, &found) == 0 &&
         HdvSimProgramMsi(guest.instance, kMsiAddress, kMsiData) == 0;
}

// A driver that enables the controller and creates I/O queue pairs 1 and 2.
bool SetUpQueues(Guest& guest) {
  guest.driver.emplace(*guest.bus, kFirstPage);
  guest.queues = guest.driver->Enable(8) && guest.driver->CreateQueuePair(1, 16, 1) == nvme::Status::kSuccess &&
                 guest.driver->CreateQueuePair(2, 16, 2) == nvme::Status::kSuccess;
  return guest.queues;
}

// One access of the other vCPU: a register written or read, or bus mastering turned off or on.
struct VcpuAccess {
  enum Kind { kWrite, kRead, kBusMaster } kind;
  uint64_t offset;
  uint32_t length;
  uint64_t value;
};

// The other vCPU's accesses, decoded before its thread starts: the thread then runs no code that
// the driver's thread runs too, which keeps the coverage counters of a ThreadSanitizer build
// (plain increments) out of its reports.
std::vector<VcpuAccess> TakeVcpuAccesses(FuzzInput input) {
  std::vector<VcpuAccess> accesses;
  for (uint32_t n = 0; n < kOperationsPerThread && !input.empty(); ++n) {
    switch (input.TakeBelow(4)) {
      case 0: {  // a register, mostly the ones below the doorbells
        const uint64_t offset = input.TakeBool() ? input.TakeBelow(0x40) : input.TakeBelow(reg::kBarSize);
        const auto value = input.Take<uint64_t>();
        accesses.push_back({VcpuAccess::kWrite, offset & ~uint64_t{3}, input.TakeBool() ? 8u : 4u, value});
        break;
      }
      case 1: {  // a doorbell of the first queues
        const uint32_t value = input.TakeBelow(20);
        accesses.push_back({VcpuAccess::kWrite, reg::kDoorbells + 4 * input.TakeBelow(8), 4, value});
        break;
      }
      case 2: {
        const uint32_t length = 1 + input.TakeBelow(8);
        accesses.push_back({VcpuAccess::kRead, input.TakeBelow(reg::kBarSize - 8), length, 0});
        break;
      }
      case 3: accesses.push_back({VcpuAccess::kBusMaster, 0, 0, input.TakeBool() ? 1u : 0u}); break;
    }
  }
  return accesses;
}

void RunVcpu(const std::vector<VcpuAccess>& accesses, HDV_DEVICE instance) {
  for (VcpuAccess access : accesses) {
    switch (access.kind) {
      case VcpuAccess::kWrite: HdvSimBarWrite(instance, 0, access.offset, access.length, &access.value); break;
      case VcpuAccess::kRead: HdvSimBarRead(instance, 0, access.offset, access.length, &access.value); break;
      case VcpuAccess::kBusMaster: {  // memory decoding stays on
        uint32_t command = 0;
        HdvSimConfigRead(instance, kCommandRegister, &command);
        const uint32_t bits = access.value != 0 ? kMemoryAndBusMaster : kMemoryAndBusMaster & ~0x4u;
        HdvSimConfigWrite(instance, kCommandRegister, (command & 0xFFFF0000u) | bits);
        break;
      }
    }
  }
}

void SubmitCommand(Guest& guest, FuzzInput& input) {
  const auto queue = static_cast<uint16_t>(input.TakeBelow(3));
  const nvme::SubmissionEntry entry = TakeCommand(input, queue == 0, kRamBytes, kNamespaceBytes);
  if (!guest.queues) return;
  guest.driver->Place(queue, entry);
  guest.driver->Ring(queue);
}

// The driver's side: commands, reaping what the worker has posted, guest RAM, power cycles.
void RunDriver(Guest& guest, FuzzInput& input) {
  for (uint32_t n = 0; n < kOperationsPerThread && !input.empty(); ++n) {
    switch (input.TakeBelow(5)) {
      case 0: SubmitCommand(guest, input); break;
      case 1: {  // whatever the worker has posted by now, on one queue
        const auto queue = static_cast<uint16_t>(input.TakeBelow(3));
        if (guest.queues) {
          while (guest.driver->Reap(queue)) {
          }
        }
        break;
      }
      case 2: {
        const uint64_t address = input.TakeBelow(kRamBytes - 64);
        std::vector<uint8_t> bytes(1 + input.TakeBelow(64));
        for (auto& byte : bytes) byte = input.Take<uint8_t>();
        guest.bus->RamWrite(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
        break;
      }
      case 3: std::this_thread::yield(); break;  // a moment for the worker
      case 4:
        HdvSimPowerOff(guest.instance);
        guest.queues = false;
        if (input.TakeBool() && PowerOn(guest)) SetUpQueues(guest);  // the other vCPU may spoil it
        break;
    }
  }
}

// Every interrupt delivered went to the programmed MSI address with its data (one vector
// enabled: each queue's vector folds onto it).
void CheckInterrupts() {
  for (uint32_t i = 0, count = HdvSimInterruptCount(); i < count; ++i) {
    uint64_t address = 0;
    uint32_t data = 0;
    FUZZ_CHECK(HdvSimInterruptAt(i, nullptr, &address, &data) == 0);
    FUZZ_CHECK(address == kMsiAddress && data == kMsiData);
  }
}

// Whatever the guest did, a power cycle brings back a controller that enables, creates queues,
// keeps a block it is given and interrupts when the block is read back.
void CheckPowerCycleRecovers(Guest& guest) {
  guest.bus->set_hostile(false);
  HdvSimPowerOff(guest.instance);
  FUZZ_CHECK(PowerOn(guest));
  FUZZ_CHECK(SetUpQueues(guest));
  const uint64_t buffer = guest.driver->pages().Take(2);
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  guest.bus->RamWrite(buffer, block.data(), 512);
  FUZZ_CHECK(guest.driver->Execute(1, guest.driver->ReadWriteCommand(nvme::io::kWrite, 3, 1, buffer)) ==
             nvme::Status::kSuccess);
  HdvSimClearInterrupts();
  FUZZ_CHECK(guest.driver->Execute(2, guest.driver->ReadWriteCommand(nvme::io::kRead, 3, 1, buffer + 4096)) ==
             nvme::Status::kSuccess);
  std::vector<uint8_t> back(512);
  guest.bus->RamRead(buffer + 4096, back.data(), 512);
  FUZZ_CHECK(back == block);
  FUZZ_CHECK(HdvSimWaitForInterrupts(1, 5000) == 0);
  CheckInterrupts();
}

}  // namespace
}  // namespace libostrel::fuzzing

using namespace libostrel::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckLogLinesFromNowOn();

  if (size == 0) return 0;
  HdvSimReset();
  FUZZ_CHECK(HdvSimSetGuestRamSize(kRamBytes) == 0);
  nvme::NvmeDevice::Options options;
  options.map_queues = (data[0] & 1) != 0;
  auto created = nvme::NvmeDevice::Create(reinterpret_cast<void*>(0x4e56), kInstanceId,
                                          std::make_unique<nvme::MemoryBackend>(kNamespaceBytes / 512), options);
  FUZZ_CHECK(created.ok());
  std::unique_ptr<nvme::NvmeDevice> device = std::move(created).value();
  {
    Guest guest;
    guest.instance = HdvSimFindDevice(device->device().handle());
    FUZZ_CHECK(guest.instance != nullptr);
    guest.bus.emplace(guest.instance);
    FUZZ_CHECK(PowerOn(guest));
    FUZZ_CHECK(SetUpQueues(guest));
    guest.bus->set_hostile(true);

    // After the options byte, the first half is the other vCPU's and the second the driver's.
    const size_t half = (size - 1) / 2;
    FuzzInput driver_input(data + 1 + half, size - 1 - half);
    const std::vector<VcpuAccess> accesses = TakeVcpuAccesses(FuzzInput(data + 1, half));
    std::thread vcpu([&] { RunVcpu(accesses, guest.instance); });
    RunDriver(guest, driver_input);
    vcpu.join();

    CheckInterrupts();
    CheckPowerCycleRecovers(guest);
    FUZZ_CHECK(device->exceptions_caught() == 0);
    HdvSimPowerOff(guest.instance);
  }
  // The device goes before the device host, as a host process ends.
  device.reset();
  LibOstrelDeleteDeviceHost();
  HdvSimReset();
  return 0;
}
