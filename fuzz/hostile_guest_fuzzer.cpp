// Fuzzes a hostile guest against the sample device through the simulator: configuration writes
// anywhere (one at a time, or at every offset followed by a reboot), BAR accesses of any width
// and offset, DMA descriptors pointing anywhere, MSI programming and power cycles, while the host
// deletes and re-creates the device at points the input chooses. A deleted device stays the
// guest's to call; it must answer as a function that is gone, a live one must come back from a
// reboot and answer, and nothing may touch freed memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "log_line_check.h"
#include "sample_device.h"
#include "sample_registers.h"

namespace libostrel::fuzzing {
namespace {

void* const kHcsSystem = reinterpret_cast<void*>(0x5157);
constexpr uint32_t kOperationsPerInput = 96;
constexpr uint32_t kLengths[] = {1, 2, 4, 8};
// The simulator answers the BAR registers (0x10 to 0x27) itself; a read of four bytes at any
// other offset, aligned or not, is the device's answer alone.
constexpr bool ReachesTheDevice(uint32_t offset) { return offset + 4 <= 0x10 || offset >= 0x28; }

enum Op : uint32_t {
  kConfigWrite,
  kConfigRead,
  kBarRead,
  kBarWrite,
  kDmaJob,
  kGuestRamWrite,
  kPowerCycle,
  kEnumerateAndProgramMsi,
  kHostDeletes,
  kHostRecreates,
  kConfigSweepAndReboot,
  kOpCount
};

// The guest's side: the latest HDV instance of the sample device, and whether the host has
// deleted the device behind it.
struct Guest {
  std::unique_ptr<sample::SampleDevice> device;
  HDV_DEVICE hdv = nullptr;
  bool deleted = false;
};

// Creates, registers and powers on a sample device, then enumerates it as the guest's OS does.
void HostCreates(Guest& guest, uint32_t instance) {
  const LibOstrelGuid instance_id = {instance, 0x5EED, 0xF0CC, {1, 2, 3, 4, 5, 6, 7, 8}};
  guest.device = sample::SampleDevice::Create(kHcsSystem, instance_id, [](const std::string&) {});
  if (guest.device == nullptr) return;
  const uint32_t instances_before = HdvSimDeviceCount();
  (void)guest.device->Register();
  if (HdvSimDeviceCount() == instances_before) return;  // refused: nothing for the guest to reach
  guest.hdv = HdvSimDeviceAt(HdvSimDeviceCount() - 1);
  guest.deleted = false;
  HdvSimPowerOn(guest.hdv);
  HdvSimEnumeration enumeration;
  HdvSimEnumerate(guest.hdv, &enumeration);
}

constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x80070651L);
// Past the last offset the simulator takes (4092), so that the refused ones are tried too.
constexpr uint32_t kConfigSweepEnd = 0x1008;

uint64_t AllOnes(uint32_t length) { return length == 8 ? ~0ull : (1ull << (8 * length)) - 1; }

void BarAccess(Guest& guest, FuzzInput& input, bool write) {
  const uint32_t bar = input.TakeBelow(7);  // 6 is out of range on purpose
  const uint32_t length = input.TakeBool() ? kLengths[input.TakeBelow(4)] : input.TakeBelow(17);
  // Mostly inside the register file and the window, sometimes anywhere at all.
  const uint64_t offset = input.TakeBool() ? input.Take<uint64_t>() : input.TakeBelow(0x11000);
  uint64_t data = input.Take<uint64_t>();
  if (write) {
    HdvSimBarWrite(guest.hdv, bar, offset, length, &data);
    return;
  }
  const HRESULT hr = HdvSimBarRead(guest.hdv, bar, offset, length, &data);
  // The deleted device's regions are gone with it, so every read it answers is intercepted.
  if (guest.deleted && hr == HDV_S_OK) FUZZ_CHECK((data & AllOnes(length)) == AllOnes(length));
}

// Fills the DMA registers with the input's addresses and length, and rings the doorbell.
void DmaJob(Guest& guest, FuzzInput& input) {
  const auto write32 = [&](uint64_t offset, uint32_t value) {
    HdvSimBarWrite(guest.hdv, sample::kRegisterBar, offset, sizeof value, &value);
  };
  const uint64_t source = input.Take<uint64_t>() & (input.TakeBool() ? ~0ull : 0xFFFFFFull);
  const uint64_t destination = input.Take<uint64_t>() & (input.TakeBool() ? ~0ull : 0xFFFFFFull);
  write32(sample::reg::kDmaSource, static_cast<uint32_t>(source));
  write32(sample::reg::kDmaSourceHigh, static_cast<uint32_t>(source >> 32));
  write32(sample::reg::kDmaDestination, static_cast<uint32_t>(destination));
  write32(sample::reg::kDmaDestinationHigh, static_cast<uint32_t>(destination >> 32));
  write32(sample::reg::kDmaLength, input.TakeBool() ? input.Take<uint32_t>() : input.TakeBelow(0x12000));
  write32(sample::reg::kDoorbell, input.TakeBelow(4));
}

// The host still answers after the reboot: the register file reports its identity and keeps a
// value the guest writes, through the intercepted path.
void CheckRegistersAnswer(const Guest& guest, uint32_t scratch) {
  uint32_t id = 0;
  FUZZ_CHECK(HdvSimBarRead(guest.hdv, sample::kRegisterBar, sample::reg::kId, sizeof id, &id) == HDV_S_OK);
  FUZZ_CHECK(id == sample::kIdValue);
  FUZZ_CHECK(HdvSimBarWrite(guest.hdv, sample::kRegisterBar, sample::reg::kScratch, sizeof scratch, &scratch) ==
             HDV_S_OK);
  uint32_t read_back = ~scratch;
  FUZZ_CHECK(HdvSimBarRead(guest.hdv, sample::kRegisterBar, sample::reg::kScratch, sizeof read_back, &read_back) ==
             HDV_S_OK);
  FUZZ_CHECK(read_back == scratch);
}

bool Running(const Guest& guest) {
  HdvSimDeviceInfo info{};
  return HdvSimGetDeviceInfo(guest.hdv, &info) == HDV_S_OK && info.started != 0;
}

// A guest that writes one value (the same, varied by offset, or all ones) at every offset of
// configuration space, then reboots the VM. A live device powers on again and answers, whatever
// the guest left in its identity and capabilities (the platform answers the BAR registers while
// the VM runs); a deleted one refuses to power on and answers as gone.
void ConfigSweepAndReboot(Guest& guest, FuzzInput& input) {
  const uint32_t pattern = input.Take<uint32_t>();
  const uint32_t mode = input.TakeBelow(3);
  if (guest.hdv == nullptr) return;
  // A guest writes configuration space only while it runs, so an off VM boots first. Writes made
  // while it was off, which only the simulator lets through, may have left BAR registers that it
  // cannot boot with: then there is nothing to reboot.
  if (!guest.deleted && !Running(guest) && HdvSimPowerOn(guest.hdv) != HDV_S_OK) {
    HdvSimPowerOff(guest.hdv);
    return;
  }
  for (uint32_t offset = 0; offset < kConfigSweepEnd; ++offset) {
    const uint32_t value = mode == 0 ? pattern : mode == 1 ? pattern ^ (offset * 0x01010101u) : ~0u;
    HdvSimConfigWrite(guest.hdv, offset, value);
  }
  const HRESULT powered_off = HdvSimPowerOff(guest.hdv);
  const HRESULT powered_on = HdvSimPowerOn(guest.hdv);
  if (guest.deleted) {
    FUZZ_CHECK(powered_on == kDeviceRemoved);
    uint32_t value = 0;
    FUZZ_CHECK(HdvSimConfigRead(guest.hdv, 0, &value) == HDV_S_OK && value == 0xFFFFFFFFu);
    return;
  }
  FUZZ_CHECK(powered_off == HDV_S_OK);
  FUZZ_CHECK(powered_on == HDV_S_OK);
  HdvSimEnumeration enumeration;
  HdvSimEnumerate(guest.hdv, &enumeration);  // as the guest's OS boots; it may find no function
  CheckRegistersAnswer(guest, pattern);
}

void RunOne(Guest& guest, FuzzInput& input, uint32_t& instances) {
  switch (input.TakeBelow(kOpCount)) {
    case kConfigWrite: {
      const uint32_t offset = input.TakeBelow(0x1004);
      HdvSimConfigWrite(guest.hdv, offset, input.Take<uint32_t>());
      break;
    }
    case kConfigRead: {
      const uint32_t offset = input.TakeBelow(0x1004);
      uint32_t value = 0;
      const HRESULT hr = HdvSimConfigRead(guest.hdv, offset, &value);
      if (guest.deleted && hr == HDV_S_OK && ReachesTheDevice(offset)) FUZZ_CHECK(value == 0xFFFFFFFFu);
      break;
    }
    case kBarRead: BarAccess(guest, input, false); break;
    case kBarWrite: BarAccess(guest, input, true); break;
    case kDmaJob: DmaJob(guest, input); break;
    case kGuestRamWrite: {
      const uint64_t value = input.Take<uint64_t>();
      HdvSimGuestRamWrite(input.TakeBelow(0x1000000), sizeof value, &value);
      break;
    }
    case kPowerCycle:
      HdvSimPowerOff(guest.hdv);
      if (input.TakeBool()) HdvSimPowerOn(guest.hdv);
      break;
    case kEnumerateAndProgramMsi: {
      HdvSimEnumeration enumeration;
      HdvSimEnumerate(guest.hdv, &enumeration);
      HdvSimProgramMsi(guest.hdv, 0xFEE00000u | (input.TakeBelow(0x100) << 12), input.TakeBelow(0x10000));
      break;
    }
    case kHostDeletes:
      // With the VM on: the guest keeps the instance and goes on calling it.
      if (guest.device != nullptr) {
        guest.device.reset();
        guest.deleted = guest.hdv != nullptr;
      }
      break;
    case kConfigSweepAndReboot: ConfigSweepAndReboot(guest, input); break;
    default:
      // Too many devices would only slow the run down; the deleted ones stay parked.
      if (guest.device == nullptr && instances < 8) HostCreates(guest, ++instances);
      break;
  }
}

}  // namespace
}  // namespace libostrel::fuzzing

using namespace libostrel::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckLogLinesFromNowOn();

  FuzzInput input(data, size);
  Guest guest;
  uint32_t instances = 0;
  HostCreates(guest, ++instances);
  for (uint32_t n = 0; n < kOperationsPerInput && !input.empty(); ++n) RunOne(guest, input, instances);

  // The host's orderly end: the device (if any) goes, then the device host, which frees every
  // parked device; a leak would show at exit.
  guest.device.reset();
  LibOstrelDeleteDeviceHost();
  HdvSimReset();
  return 0;
}
