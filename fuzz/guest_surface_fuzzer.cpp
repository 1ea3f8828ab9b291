// Fuzzes what an untrusted guest reaches: configuration reads and writes at any offset and value,
// GetDetails with any count and null or real arrays, and intercepted BAR accesses with any BAR,
// offset and length, all straight through the library's HDV callback table on one device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/pci_config_space.h"
#include "device/pci_device.h"
#include "fuzz_input.h"
#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "log_line_check.h"

namespace libostrel::fuzzing {
namespace {

constexpr uint32_t kImageEnd = static_cast<uint32_t>(kConfigSpaceSize);

// What the host's intercepted-access callbacks last saw.
struct Forwarded {
  uint32_t calls = 0;
  uint8_t bar = 0;
  uint64_t offset = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  void* context = nullptr;
};
Forwarded g_forwarded;
uint32_t g_first_writes = 0;
int g_context_tag = 0;

int32_t OnRead(LibOstrelPciDev*, void* context, uint8_t bar, uint64_t offset, uint8_t* data, uint32_t length) {
  g_forwarded = {g_forwarded.calls + 1, bar, offset, data, length, context};
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(offset + i);
  return -1;  // ignored by the library
}
int32_t OnWrite(LibOstrelPciDev*, void* context, uint8_t bar, uint64_t offset, const uint8_t* data, uint32_t length) {
  g_forwarded = {g_forwarded.calls + 1, bar, offset, data, length, context};
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < length; ++i) sink = static_cast<uint8_t>(sink ^ data[i]);  // every byte must be readable
  return -1;
}
void OnFirstWrite(LibOstrelPciDev*, void*) { ++g_first_writes; }

PciDevice* TheDevice() {
  static PciDevice* device = [] {
    HdvSimReset();
    CheckLogLinesFromNowOn();
    const LibOstrelGuid class_id{1, 2, 3, {4}};
    const LibOstrelGuid instance_id{5, 6, 7, {8}};
    LibOstrelPciDev* handle = nullptr;
    LibOstrelNewPciDev(&handle, reinterpret_cast<void*>(0x5157), &class_id, &instance_id);
    FUZZ_CHECK(handle != nullptr);
    return PciDevice::FromHandle(handle);
  }();
  return device;
}

// Each input starts from a zeroed image with the host's callbacks in place.
void ResetDevice(PciDevice& device) {
  for (uint32_t offset = 0; offset + 8 <= kImageEnd; offset += 8) device.SetConfigQWord(offset, 0);
  device.SetConfigDWord(kImageEnd - 4, 0);
  device.SetIoRegionOps(&OnWrite, &OnRead, &g_context_tag);
  device.SetLifeCycleOps(nullptr, &OnFirstWrite, nullptr, nullptr);
}

uint32_t TakeOffset(FuzzInput& input) {
  // Mostly near the guest window's end and the MSI capability, sometimes anywhere.
  switch (input.TakeBelow(4)) {
    case 0: return kGuestConfigWindow - 8 + input.TakeBelow(16);
    case 1: return 0x40 + input.TakeBelow(16);
    case 2: return input.TakeBelow(kImageEnd + 8);
    default: return input.Take<uint32_t>();
  }
}

void ConfigRead(PciDevice& device, FuzzInput& input) {
  const uint32_t offset = TakeOffset(input);
  uint32_t value = 0xDEADBEEF;
  FUZZ_CHECK(PciDevice::callback_table()->ReadConfigSpace(&device, offset, &value) == HDV_S_OK);
  if (offset >= kGuestConfigWindow) {
    FUZZ_CHECK(value == 0);
  } else {
    FUZZ_CHECK(value == device.GetConfigDWord(offset & ~3u));
  }
  FUZZ_CHECK(PciDevice::callback_table()->ReadConfigSpace(&device, offset, nullptr) < 0);
}

void ConfigWrite(PciDevice& device, FuzzInput& input) {
  const uint32_t offset = TakeOffset(input);
  const uint32_t value = input.Take<uint32_t>();
  const uint32_t beyond_window = device.GetConfigDWord(kGuestConfigWindow);
  FUZZ_CHECK(PciDevice::callback_table()->WriteConfigSpace(&device, offset, value) == HDV_S_OK);
  if (offset < kGuestConfigWindow) FUZZ_CHECK(device.GetConfigDWord(offset & ~3u) == value);
  FUZZ_CHECK(device.GetConfigDWord(kGuestConfigWindow) == beyond_window);  // the guest never reaches it
}

void GetDetails(PciDevice& device, FuzzInput& input) {
  const uint32_t count = input.TakeBool() ? 6 : input.Take<uint32_t>();
  const bool with_id = input.TakeBool();
  const bool with_bars = input.TakeBool();
  HDV_PCI_PNP_ID id;
  std::memset(&id, 0xA5, sizeof id);
  // Room for every value the library may write when the count is small; it must write none
  // for a count other than 6.
  std::vector<uint32_t> bars(count < 64 ? count + 1 : 64, 0xA5A5A5A5u);
  const HRESULT hr = PciDevice::callback_table()->GetDetails(&device, with_id ? &id : nullptr, count,
                                                              with_bars ? bars.data() : nullptr);
  if (count != 6 || !with_id || !with_bars) {
    FUZZ_CHECK(hr < 0);
    for (uint32_t bar : bars) FUZZ_CHECK(bar == 0xA5A5A5A5u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&id);
    for (size_t i = 0; i < sizeof id; ++i) FUZZ_CHECK(bytes[i] == 0xA5);
    return;
  }
  FUZZ_CHECK(hr == HDV_S_OK);
  FUZZ_CHECK(id.VendorID == device.GetConfigWord(0x00) && id.DeviceID == device.GetConfigWord(0x02));
  FUZZ_CHECK(id.SubVendorID == device.GetConfigWord(0x2C) && id.SubSystemID == device.GetConfigWord(0x2E));
  for (uint8_t bar = 0; bar < 6; ++bar) FUZZ_CHECK(bars[bar] == device.GetConfigDWord(0x10 + 4u * bar));
  FUZZ_CHECK(bars[6] == 0xA5A5A5A5u);
}

// HDV passes 1 to 8 bytes; odd and out-of-range lengths are tried too, each in a buffer of
// exactly that size so that a byte too many is caught.
void InterceptedAccess(PciDevice& device, FuzzInput& input, bool write, bool callbacks_registered) {
  // HDV passes BARs 0 to 5; the selector type holds 0 to 7, and anything beyond is no value of it.
  const auto bar = static_cast<HDV_PCI_BAR_SELECTOR>(input.TakeBelow(8));
  const uint64_t offset = input.Take<uint64_t>();
  const uint32_t length = input.TakeBelow(17);
  std::vector<uint8_t> data(length, 0x3C);
  const uint32_t calls_before = g_forwarded.calls;
  HRESULT hr;
  if (write) {
    hr = PciDevice::callback_table()->WriteInterceptedMemory(&device, bar, offset, length, data.data());
    FUZZ_CHECK(g_first_writes == 1);
  } else {
    hr = PciDevice::callback_table()->ReadInterceptedMemory(&device, bar, offset, length, data.data());
  }
  FUZZ_CHECK(hr == HDV_S_OK);
  if (!callbacks_registered) {
    FUZZ_CHECK(g_forwarded.calls == calls_before);
    for (uint8_t byte : data) FUZZ_CHECK(byte == 0x3C);
    return;
  }
  FUZZ_CHECK(g_forwarded.calls == calls_before + 1);
  FUZZ_CHECK(g_forwarded.bar == static_cast<uint8_t>(bar) && g_forwarded.offset == offset);
  FUZZ_CHECK(g_forwarded.data == data.data() && g_forwarded.length == length);
  FUZZ_CHECK(g_forwarded.context == &g_context_tag);
}

}  // namespace
}  // namespace libostrel::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libostrel::fuzzing;
  libostrel::PciDevice& device = *TheDevice();
  ResetDevice(device);
  FuzzInput input(data, size);
  bool callbacks_registered = true;
  for (int step = 0; step < 256 && !input.empty(); ++step) {
    switch (input.TakeBelow(8)) {
      case 0: ConfigRead(device, input); break;
      case 1: ConfigWrite(device, input); break;
      case 2: {
        // An MSI control write: the examination reads the capability as the guest left it.
        const uint32_t value = input.Take<uint32_t>();
        FUZZ_CHECK(libostrel::PciDevice::callback_table()->WriteConfigSpace(&device, 0x40, value) == HDV_S_OK);
        break;
      }
      case 3: GetDetails(device, input); break;
      case 4: InterceptedAccess(device, input, false, callbacks_registered); break;
      case 5: InterceptedAccess(device, input, true, callbacks_registered); break;
      case 6:
        callbacks_registered = !callbacks_registered;
        if (callbacks_registered) {
          device.SetIoRegionOps(&OnWrite, &OnRead, &g_context_tag);
        } else {
          device.ClearIoRegionOps();
        }
        break;
      default: {
        uint64_t address = 0;
        uint32_t msi_data = 0;
        LibOstrelPciDevGetMsiInterruptInfo(device.handle(), &address, &msi_data);
        FUZZ_CHECK(msi_data <= 0xFFFF);
        break;
      }
    }
  }
  return 0;
}
