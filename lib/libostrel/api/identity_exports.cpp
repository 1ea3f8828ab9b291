// The identity setters: vendor, device, revision, class, subsystem and interrupt registers.
#include "api/export_frame.h"

using namespace libostrel;

namespace {

// Stores the value through the device operation (which takes and releases the device
// mutex), then writes the call's line.
template <class T>
LibOstrelStatus SetIdentity(LibOstrelPciDev* device, T value, void (PciDevice::*set)(T) noexcept, uint32_t level,
                            const wchar_t* line) noexcept {
  // Null is the only argument refused here, and it is refused before anything is stored or logged.
  // The range of the value is set by the parameter type alone, so zero and all ones are stored
  // like any other number.
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  (api::Device(device)->*set)(value);
  // The line prints the argument rather than reading the register back, so it shows what this call
  // asked for even if another thread has stored a different value since. The casts give each
  // conversion the type it expects: a void pointer for %p and an unsigned int for %x, whichever
  // width T has.
  Logger().Write(level, line, static_cast<void*>(device), static_cast<unsigned>(value));
  // The setter returns nothing, so a device that is not null gets success.
  return LibOstrelStatusSuccess;
}

}  // namespace

// T is deduced from both the value and the member pointer, so the two must agree exactly. Pairing
// a uint16_t parameter with a setter that takes uint8_t does not compile.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetVendorId(LibOstrelPciDev* device, uint16_t vendor_id) {
  return SetIdentity(device, vendor_id, &PciDevice::SetVendorId, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetVendorId was called, pci instance(%p), vendor_id(0x%x)");
}

// The device ID is the upper half of the header's first dword. Its two-byte store at 0x02 leaves
// the vendor ID at 0x00 alone.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetDeviceId(LibOstrelPciDev* device, uint16_t device_id) {
  return SetIdentity(device, device_id, &PciDevice::SetDeviceId, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetDeviceId was called, pci instance(%p), device_id(0x%x)");
}

// T is uint8_t here, so a single byte at 0x08 changes and the class bytes in the same dword keep
// their values.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetRevisionId(LibOstrelPciDev* device, uint8_t revision_id) {
  return SetIdentity(device, revision_id, &PciDevice::SetRevisionId, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetRevisionId was called, pci instance(%p), revision_id(0x%x)");
}

// The subclass is the byte at 0x0A. The programming interface byte at 0x09 has no setter among
// these exports, though GetDetails reports it from the image.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetClassSub(LibOstrelPciDev* device, uint8_t sub_class) {
  return SetIdentity(device, sub_class, &PciDevice::SetClassSub, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetClassSub was called, pci instance(%p), sub_class(0x%x)");
}

// Base class and subclass are stored by separate calls, each with its own hold of the mutex. A
// reader that comes between the two sees one new byte and one old one.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetClassBase(LibOstrelPciDev* device, uint8_t base_class) {
  return SetIdentity(device, base_class, &PciDevice::SetClassBase, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetClassBase was called, pci instance(%p), base_class(0x%x)");
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetSubSystemVendorId(LibOstrelPciDev* device,
                                                                             uint16_t sub_vendor_id) {
  return SetIdentity(
      device, sub_vendor_id, &PciDevice::SetSubSystemVendorId, LibOstrelLogLevelDebug,
      L"[libostrel] LibOstrelPciDevSetSubSystemVendorId was called, pci instance(%p), sub_vendor_id(0x%x)");
}

// The one identity setter that logs at info level.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetSubSystemId(LibOstrelPciDev* device,
                                                                       uint16_t sub_system_id) {
  return SetIdentity(device, sub_system_id, &PciDevice::SetSubSystemId, LibOstrelLogLevelInfo,
                     L"[libostrel] LibOstrelPciDevSetSubSystemId was called, pci instance(%p), sub_system_id(0x%x)");
}

// The byte goes to 0x3C exactly as passed, and a later guest write to that dword can replace it.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetInterruptLine(LibOstrelPciDev* device,
                                                                         uint8_t interrupt_line) {
  return SetIdentity(device, interrupt_line, &PciDevice::SetInterruptLine, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetInterruptLine was called, pci instance(%p), interrupt_line(0x%x)");
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetInterruptPin(LibOstrelPciDev* device,
                                                                        uint8_t interrupt_pin) {
  return SetIdentity(device, interrupt_pin, &PciDevice::SetInterruptPin, LibOstrelLogLevelDebug,
                     L"[libostrel] LibOstrelPciDevSetInterruptPin was called, pci instance(%p), interrupt_pin(0x%x)");
}
