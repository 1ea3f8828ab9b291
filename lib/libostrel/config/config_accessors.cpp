// The configuration-space accessors of every width and the identity setters.
#include <mutex>

#include "config/config_space_layout.h"
#include "config/image_bytes.h"
#include "device/pci_device.h"

namespace libostrel {

namespace {

// One hold of the device mutex per access, so a multi-byte value is read or written
// whole. An access past the image's end takes no lock: a get yields 0, a set does nothing.
template <class T>
T LockedLoad(std::recursive_mutex& mutex, const PciConfigSpace& image, uint32_t offset) noexcept {
  // The test needs no lock because it depends only on the offset and the fixed image size. An
  // access that is only partly inside is refused whole: a dword starting 3 bytes before the end
  // yields 0, not three bytes of data.
  if (!image_bytes::Fits<T>(offset)) return 0;
  // The mutex is recursive, so code that already holds it, such as the MSI examination during a
  // guest write, can come through here again without deadlock.
  std::lock_guard lock(mutex);
  // The return value is loaded before the guard is destroyed, so the read lies wholly inside the
  // hold.
  return image_bytes::Load<T>(image, offset);
}

// T follows from the type of value, so the parameter type of the calling setter decides how many
// bytes are written.
template <class T>
void LockedStore(std::recursive_mutex& mutex, PciConfigSpace& image, uint32_t offset, T value) noexcept {
  if (!image_bytes::Fits<T>(offset)) return;
  std::lock_guard lock(mutex);
  image_bytes::Store<T>(image, offset, value);
}

}  // namespace

// The width has to be spelled out for the gets, since no argument of LockedLoad carries it.
uint8_t PciDevice::GetConfigByte(uint32_t offset) noexcept {
  return LockedLoad<uint8_t>(device_mutex_, config_space_, offset);
}
uint16_t PciDevice::GetConfigWord(uint32_t offset) noexcept {
  return LockedLoad<uint16_t>(device_mutex_, config_space_, offset);
}
uint32_t PciDevice::GetConfigDWord(uint32_t offset) noexcept {
  return LockedLoad<uint32_t>(device_mutex_, config_space_, offset);
}
// All eight bytes come from one hold. Two dword gets in its place could return halves from before
// and after another thread's store.
uint64_t PciDevice::GetConfigQWord(uint32_t offset) noexcept {
  return LockedLoad<uint64_t>(device_mutex_, config_space_, offset);
}

void PciDevice::SetConfigByte(uint32_t offset, uint8_t value) noexcept {
  LockedStore(device_mutex_, config_space_, offset, value);
}
void PciDevice::SetConfigWord(uint32_t offset, uint16_t value) noexcept {
  LockedStore(device_mutex_, config_space_, offset, value);
}
void PciDevice::SetConfigDWord(uint32_t offset, uint32_t value) noexcept {
  LockedStore(device_mutex_, config_space_, offset, value);
}
void PciDevice::SetConfigQWord(uint32_t offset, uint64_t value) noexcept {
  LockedStore(device_mutex_, config_space_, offset, value);
}

// The identity setters add only a register offset to the accessors above, so they share their
// locking and bounds rule. What they store is what GetDetails and the guest's configuration reads
// return.
void PciDevice::SetVendorId(uint16_t value) noexcept { SetConfigWord(config_layout::kVendorId, value); }
void PciDevice::SetDeviceId(uint16_t value) noexcept { SetConfigWord(config_layout::kDeviceId, value); }
void PciDevice::SetRevisionId(uint8_t value) noexcept { SetConfigByte(config_layout::kRevisionId, value); }
void PciDevice::SetClassSub(uint8_t value) noexcept { SetConfigByte(config_layout::kSubClass, value); }
void PciDevice::SetClassBase(uint8_t value) noexcept { SetConfigByte(config_layout::kBaseClass, value); }
void PciDevice::SetSubSystemVendorId(uint16_t value) noexcept {
  SetConfigWord(config_layout::kSubSystemVendorId, value);
}
void PciDevice::SetSubSystemId(uint16_t value) noexcept { SetConfigWord(config_layout::kSubSystemId, value); }
void PciDevice::SetInterruptLine(uint8_t value) noexcept { SetConfigByte(config_layout::kInterruptLine, value); }
void PciDevice::SetInterruptPin(uint8_t value) noexcept { SetConfigByte(config_layout::kInterruptPin, value); }

}  // namespace libostrel
