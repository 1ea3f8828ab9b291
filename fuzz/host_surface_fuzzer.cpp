// Fuzzes the host surface: sequences of exports with arbitrary arguments on a fresh, registered
// device per input: configuration accessors and setters, BARs, MSI, callback records, regions of
// both kinds on any BAR index with any offset and size (capped at 1 MiB), and guest memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/pci_config_space.h"
#include "device/pci_device.h"
#include "fuzz_input.h"
#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "log_line_check.h"
#include "platform/platform.h"

namespace libostrel::fuzzing {
namespace {

constexpr uint32_t kImageEnd = static_cast<uint32_t>(kConfigSpaceSize);
constexpr uint64_t kMaxRegionSize = 1u << 20;
constexpr uint64_t kGuestRamSize = 1u << 20;

int32_t IgnoreRead(LibOstrelPciDev*, void*, uint8_t, uint64_t, uint8_t*, uint32_t) { return 0; }
int32_t IgnoreWrite(LibOstrelPciDev*, void*, uint8_t, uint64_t, const uint8_t*, uint32_t) { return 0; }
void IgnoreLifeCycle(LibOstrelPciDev*, void*) {}

// A section and view of the fuzzer's own, for caller-supplied regions.
struct CallerSection {
  CallerSection() {
    uint32_t error = 0;
    section = platform::Section::CreatePagingFile(0x4000, &error);
    view = platform::View::MapWhole(section, &error);
    FUZZ_CHECK(view);
  }
  platform::Section section;
  platform::View view;
};

// Every input starts from a clean simulator and leaves it clean, so that an input frees what it
// allocated and libFuzzer's per-input leak check stays quiet unless the library leaks.
void StartOver() {
  CheckLogLinesFromNowOn();
  LibOstrelDeleteDeviceHost();
  HdvSimReset();
  FUZZ_CHECK(HdvSimSetGuestRamSize(kGuestRamSize) == HDV_S_OK);
}

uint8_t TakeBar(FuzzInput& input) {
  const uint8_t raw = input.Take<uint8_t>();
  return raw < 0xF0 ? static_cast<uint8_t>(raw % 8) : raw;  // mostly 0 to 7, any value now and then
}
uint64_t TakeRegionOffset(FuzzInput& input, bool& unaligned) {
  const uint64_t raw = input.Take<uint16_t>();
  if (input.TakeBool()) return (raw % 32) << 12;
  unaligned = true;
  return raw << 4;
}
uint64_t TakeRegionSize(FuzzInput& input) {
  return input.TakeBool() ? uint64_t{input.TakeBelow(8)} << 12 : input.Take<uint32_t>() % (kMaxRegionSize + 1);
}

// One width's setter and getter at one offset. The getter's out value starts as poison, so a
// refused get that still wrote shows.
constexpr uint64_t kPoison = 0xA5A5A5A5A5A5A5A5ull;
struct SetThenGet {
  LibOstrelStatus set;
  LibOstrelStatus get;
  uint64_t got;
};
template <class T>
SetThenGet SetAndGet(LibOstrelPciDev* device, uint32_t offset, uint64_t value, bool null_out,
                     LibOstrelStatus (*setter)(LibOstrelPciDev*, uint32_t, T),
                     LibOstrelStatus (*getter)(LibOstrelPciDev*, uint32_t, T*)) {
  T out = static_cast<T>(kPoison);
  const LibOstrelStatus set = setter(device, offset, static_cast<T>(value));
  const LibOstrelStatus get = getter(device, offset, null_out ? nullptr : &out);
  return {set, get, out};
}

void ConfigAccess(LibOstrelPciDev* device, FuzzInput& input) {
  const uint32_t width = 1u << input.TakeBelow(4);
  const uint32_t offset = input.TakeBool() ? kImageEnd - 8 + input.TakeBelow(16) : input.Take<uint32_t>();
  const uint64_t value = input.Take<uint64_t>();
  const bool null_out = input.TakeBool();
  SetThenGet result{};
  switch (width) {
    case 1:
      result = SetAndGet(device, offset, value, null_out, &LibOstrelPciDevSetConfigByte, &LibOstrelPciDevGetConfigByte);
      break;
    case 2:
      result = SetAndGet(device, offset, value, null_out, &LibOstrelPciDevSetConfigWord, &LibOstrelPciDevGetConfigWord);
      break;
    case 4:
      result =
          SetAndGet(device, offset, value, null_out, &LibOstrelPciDevSetConfigDWord, &LibOstrelPciDevGetConfigDWord);
      break;
    default:
      result =
          SetAndGet(device, offset, value, null_out, &LibOstrelPciDevSetConfigQWord, &LibOstrelPciDevGetConfigQWord);
      break;
  }
  const uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  const bool offset_allowed = offset <= kImageEnd;
  FUZZ_CHECK(result.set == (offset_allowed ? LibOstrelStatusSuccess : LibOstrelStatusInvalidArgument));
  FUZZ_CHECK(result.get ==
             (offset_allowed && !null_out ? LibOstrelStatusSuccess : LibOstrelStatusInvalidArgument));
  if (result.get != LibOstrelStatusSuccess) {
    FUZZ_CHECK(result.got == (kPoison & mask));  // nothing written on refusal
  } else if (uint64_t{offset} + width <= kImageEnd) {
    FUZZ_CHECK(result.got == (value & mask));
  } else {
    FUZZ_CHECK(result.got == 0);  // past the image's end a get yields 0
  }
}

void Identity(LibOstrelPciDev* device, FuzzInput& input) {
  const uint16_t v = input.Take<uint16_t>();
  const auto byte = static_cast<uint8_t>(v);
  LibOstrelStatus status = 0;
  switch (input.TakeBelow(11)) {
    case 0: status = LibOstrelPciDevSetVendorId(device, v); break;
    case 1: status = LibOstrelPciDevSetDeviceId(device, v); break;
    case 2: status = LibOstrelPciDevSetRevisionId(device, byte); break;
    case 3: status = LibOstrelPciDevSetClassSub(device, byte); break;
    case 4: status = LibOstrelPciDevSetClassBase(device, byte); break;
    case 5: status = LibOstrelPciDevSetSubSystemVendorId(device, v); break;
    case 6: status = LibOstrelPciDevSetSubSystemId(device, v); break;
    case 7: status = LibOstrelPciDevSetInterruptLine(device, byte); break;
    case 8: status = LibOstrelPciDevSetInterruptPin(device, byte); break;
    case 9: {
      LibOstrelGuid id;
      status = input.TakeBool() ? LibOstrelPciDevGetDeviceClassId(device, &id)
                                : LibOstrelPciDevGetDeviceInstanceId(device, &id);
      break;
    }
    default: {
      uint64_t address = 0;
      uint32_t data = 0;
      const uint8_t which = input.Take<uint8_t>();
      status = LibOstrelPciDevGetMsiInterruptInfo(device, (which & 1) ? &address : nullptr, (which & 2) ? &data : nullptr);
      break;
    }
  }
  FUZZ_CHECK(status == LibOstrelStatusSuccess);
}

void Bar(PciDevice& pci, LibOstrelPciDev* device, FuzzInput& input) {
  const uint8_t bar = input.Take<uint8_t>();
  const uint32_t address = input.Take<uint32_t>();
  const uint8_t flags = input.Take<uint8_t>();
  const LibOstrelStatus status =
      (flags & 0x80) ? LibOstrelPciDevSetBaseAddressRaw(device, bar, address)
                     : LibOstrelPciDevSetBaseAddress(device, bar, flags & 1, flags & 2, flags & 4, address);
  FUZZ_CHECK(status == (bar < 6 ? LibOstrelStatusSuccess : LibOstrelStatusInvalidArgument));
  if (bar < 6 && (flags & 0x80)) FUZZ_CHECK(pci.GetBaseAddress(bar) == address);
}

void Callbacks(LibOstrelPciDev* device, FuzzInput& input) {
  const uint8_t bar = input.Take<uint8_t>();
  LibOstrelStatus status = 0;
  switch (input.TakeBelow(4)) {
    case 0:
      status = LibOstrelPciDevMMIOIoRegionOpRegister(device, bar, input.TakeBool() ? &IgnoreWrite : nullptr,
                                                     input.TakeBool() ? &IgnoreRead : nullptr, &input);
      break;
    case 1: status = LibOstrelPciDevMMIOIoRegionOpUnRegister(device, bar); break;
    case 2:
      status = LibOstrelPciDevLifeCycleOpRegister(device, &IgnoreLifeCycle, nullptr, &IgnoreLifeCycle, nullptr);
      break;
    default: status = LibOstrelPciDevLifeCycleOpUnregister(device); break;
  }
  FUZZ_CHECK(status == LibOstrelStatusSuccess);
}

void Region(PciDevice& pci, LibOstrelPciDev* device, HDV_DEVICE hdv, FuzzInput& input, const CallerSection& caller,
            bool& unaligned) {
  const uint8_t bar = TakeBar(input);
  const bool valid_bar = bar < LIBOSTREL_BAR_COUNT;
  const uint64_t offset = TakeRegionOffset(input, unaligned);
  const uint64_t size = TakeRegionSize(input);
  void* out = reinterpret_cast<void*>(0x1);
  LibOstrelStatus status = 0;
  switch (input.TakeBelow(6)) {
    case 0:
      status = LibOstrelPciDevMMIOMemRegionCreate(device, bar, size, &out);
      break;
    case 1:
      status = LibOstrelPciDevMMIOMemRegionCreateEx(device, bar, offset, size, &out);
      break;
    case 2:
      FUZZ_CHECK(LibOstrelPciDevMMIOMemRegionCreateEx(device, bar, offset, size, nullptr) ==
                 LibOstrelStatusInvalidArgument);
      return;
    case 3: {
      const uint64_t caller_size = size % 0x4001;
      status = LibOstrelPciDevMMIOMemRegionCreateWithHandle(device, bar, offset, caller_size, caller.view.address(),
                                                            caller.section.handle());
      out = nullptr;
      break;
    }
    case 4:
      FUZZ_CHECK(LibOstrelPciDevMMIOMemRegionDestroy(device, bar) ==
                 (valid_bar ? LibOstrelStatusSuccess : LibOstrelStatusInvalidArgument));
      return;
    default:
      FUZZ_CHECK(LibOstrelPciDevMMIOMemRegionDestroyEx(device, bar, offset) ==
                 (valid_bar ? LibOstrelStatusSuccess : LibOstrelStatusInvalidArgument));
      return;
  }
  if (!valid_bar) {
    FUZZ_CHECK(status == LibOstrelStatusInvalidArgument);
    return;
  }
  FUZZ_CHECK(status == LibOstrelStatusSuccess || status == LibOstrelStatusMmioRegionMapFailed);
  if (status == LibOstrelStatusSuccess && out != nullptr) {
    // The whole library-owned view is the host's to use.
    auto* bytes = static_cast<uint8_t*>(out);
    bytes[0] = 0x5A;
    bytes[size - 1] = 0xA5;
  }
  if (status != LibOstrelStatusSuccess && out != nullptr) FUZZ_CHECK(out == reinterpret_cast<void*>(0x1));
  // HDV keys ranges by page while the map keys regions by byte offset: only with page-aligned
  // offsets must the two agree exactly.
  if (!unaligned) FUZZ_CHECK(pci.RegionCount(bar) == HdvSimRangeCount(hdv, bar));
}

void GuestMemory(LibOstrelPciDev* device, FuzzInput& input) {
  const uint64_t gpa = input.TakeBool() ? input.TakeBelow(static_cast<uint32_t>(kGuestRamSize) + 0x100)
                                        : input.Take<uint64_t>();
  const uint32_t length = input.TakeBelow(0x2001);
  const bool null_buffer = input.TakeBool();
  std::vector<uint8_t> buffer(length);
  uint8_t* data = null_buffer ? nullptr : buffer.data();
  const bool refused_argument = null_buffer && length != 0;
  switch (input.TakeBelow(4)) {
    case 0: {
      const LibOstrelStatus status = LibOstrelPciDevReadGuestMemory(device, gpa, length, data);
      FUZZ_CHECK(refused_argument ? status == LibOstrelStatusInvalidArgument
                                  : status == LibOstrelStatusSuccess || status == LibOstrelStatusGuestAccessFailed);
      break;
    }
    case 1: {
      const LibOstrelStatus status = LibOstrelPciDevWriteGuestMemory(device, gpa, length, data);
      FUZZ_CHECK(refused_argument ? status == LibOstrelStatusInvalidArgument
                                  : status == LibOstrelStatusSuccess || status == LibOstrelStatusWriteGuestMemoryFailed);
      break;
    }
    case 2: {
      void* aperture = reinterpret_cast<void*>(0x1);
      const bool null_out = input.TakeBool();
      const LibOstrelStatus status = LibOstrelPciDevPhysicalMemoryGetAddr(device, gpa, length, null_out ? nullptr : &aperture);
      if (null_out) {
        FUZZ_CHECK(status == LibOstrelStatusInvalidArgument);
      } else if (status == LibOstrelStatusSuccess) {
        static_cast<uint8_t*>(aperture)[0] = 1;
        static_cast<uint8_t*>(aperture)[length - 1] = 2;
        FUZZ_CHECK(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device, aperture) == LibOstrelStatusSuccess);
      } else {
        FUZZ_CHECK(status == LibOstrelStatusPhysicalMemoryGetAddrFailed);
        FUZZ_CHECK(aperture == reinterpret_cast<void*>(0x1));
      }
      break;
    }
    default: {
      // An address HDV never handed out, or none at all.
      void* bogus = input.TakeBool() ? nullptr : reinterpret_cast<void*>(input.Take<uint64_t>());
      const LibOstrelStatus status = LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device, bogus);
      FUZZ_CHECK(status == LibOstrelStatusPhysicalMemoryFreeFailed);
      // This device is never started, so HDV refuses every interrupt it sends.
      FUZZ_CHECK(LibOstrelPciDevDeliverMsiInterrupt(device, gpa, length) == LibOstrelStatusGuestAccessFailed);
      break;
    }
  }
}

}  // namespace
}  // namespace libostrel::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libostrel::fuzzing;
  static const CallerSection caller;
  static const bool started = (StartOver(), true);
  (void)started;
  const LibOstrelGuid class_id{0xC1A55, 1, 2, {3}};
  const LibOstrelGuid instance_id{0x1D, 4, 5, {6}};
  LibOstrelPciDev* device = nullptr;
  FUZZ_CHECK(LibOstrelNewPciDev(&device, reinterpret_cast<void*>(0x5157), &class_id, &instance_id) ==
             LibOstrelStatusSuccess);
  FUZZ_CHECK(device != nullptr);
  LibOstrelRegisterDesc desc{};
  desc.size = sizeof desc;
  FUZZ_CHECK(LibOstrelPciDevRegister(device, &desc, nullptr) == LibOstrelStatusSuccess);
  libostrel::PciDevice& pci = *libostrel::PciDevice::FromHandle(device);
  const HDV_DEVICE hdv = HdvSimFindDevice(device);

  FuzzInput input(data, size);
  bool unaligned = false;
  for (int step = 0; step < 128 && !input.empty(); ++step) {
    switch (input.TakeBelow(6)) {
      case 0: ConfigAccess(device, input); break;
      case 1: Identity(device, input); break;
      case 2: Bar(pci, device, input); break;
      case 3: Callbacks(device, input); break;
      case 4: Region(pci, device, hdv, input, caller, unaligned); break;
      default: GuestMemory(device, input); break;
    }
  }
  FUZZ_CHECK(LibOstrelDeletePciDev(device) == LibOstrelStatusSuccess);
  FUZZ_CHECK(HdvSimApertureCount() == 0);
  if (!unaligned) FUZZ_CHECK(HdvSimTotalRangeCount() == 0);
  StartOver();
  return 0;
}
