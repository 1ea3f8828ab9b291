// Guest memory access: the IPciGuestMemoryAccess operations, each one HDV call with the
// device's HDV handle. No state is kept and no lock taken.
#include <cstdint>

#include "device/pci_device.h"

namespace libostrel {

HRESULT PciDevice::PhysicalMemoryGetAddr(uint64_t gpa, uint32_t byte_count, uint32_t write_protected,
                                         void** mapped_address) noexcept {
  const auto create = hdv().create_guest_memory_aperture;
  if (create == nullptr) return HDV_E_NOTIMPL;
  return create(hdv_device(), gpa, byte_count, write_protected != 0 ? 1 : 0, mapped_address);
}

HRESULT PciDevice::PhysicalMemoryFreeMappedAddr(void* mapped_address) noexcept {
  const auto destroy = hdv().destroy_guest_memory_aperture;
  if (destroy == nullptr) return HDV_E_NOTIMPL;
  return destroy(hdv_device(), mapped_address);
}

HRESULT PciDevice::ReadGuestMemory(uint64_t gpa, uint32_t byte_count, uint8_t* buffer) noexcept {
  const auto read = hdv().read_guest_memory;
  if (read == nullptr) return HDV_E_NOTIMPL;
  return read(hdv_device(), gpa, byte_count, buffer);
}

HRESULT PciDevice::WriteGuestMemory(uint64_t gpa, uint32_t byte_count, const uint8_t* buffer) noexcept {
  const auto write = hdv().write_guest_memory;
  if (write == nullptr) return HDV_E_NOTIMPL;
  return write(hdv_device(), gpa, byte_count, buffer);
}

// Slots of the interface that no HDV entry point stands behind.
HRESULT PciDevice::Reserved1() noexcept { return HDV_E_NOTIMPL; }
HRESULT PciDevice::Reserved2() noexcept { return HDV_E_NOTIMPL; }

}  // namespace libostrel
