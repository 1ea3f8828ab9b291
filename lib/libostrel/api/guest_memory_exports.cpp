// The four guest-memory exports: apertures, reads and writes of guest physical memory. The
// operations behind them are noexcept and take no lock.
#include "api/export_frame.h"

using namespace libostrel;

// Every aperture the library asks for is writable; a null out address is refused, since
// HDV would have nowhere to put the aperture.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevPhysicalMemoryGetAddr(LibOstrelPciDev* device, uint64_t gpa,
                                                                              uint32_t length,
                                                                              void** mapped_address_out) {
  if (device == nullptr || mapped_address_out == nullptr) return LibOstrelStatusInvalidArgument;
  return api::StatusOf(api::Device(device)->PhysicalMemoryGetAddr(gpa, length, 0, mapped_address_out),
                       LibOstrelStatusPhysicalMemoryGetAddrFailed,
                       L"[libostrel] LibOstrelPciDevPhysicalMemoryGetAddr failed (0x%x), pci instance(%p), gpa(%llu)",
                       static_cast<void*>(device), static_cast<unsigned long long>(gpa));
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevPhysicalMemoryFreeMappedAddr(LibOstrelPciDev* device,
                                                                                     void* mapped_address_hva) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  return api::StatusOf(api::Device(device)->PhysicalMemoryFreeMappedAddr(mapped_address_hva),
                       LibOstrelStatusPhysicalMemoryFreeFailed,
                       L"[libostrel] LibOstrelPciDevPhysicalMemoryFreeMappedAddr failed (0x%x), pci instance(%p), "
                       L"mapped_address_hva(%p)",
                       static_cast<void*>(device), mapped_address_hva);
}

// A null buffer is accepted only with a length of 0, which still goes to HDV.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevReadGuestMemory(LibOstrelPciDev* device, uint64_t gpa,
                                                                        uint32_t length, uint8_t* buffer) {
  if (device == nullptr || (buffer == nullptr && length != 0)) return LibOstrelStatusInvalidArgument;
  return api::StatusOf(api::Device(device)->ReadGuestMemory(gpa, length, buffer), LibOstrelStatusGuestAccessFailed,
                       L"[libostrel] ReadGuestMemory failed (0x%x), pci instance(%p), gpa(%llu) , length(%u)",
                       static_cast<void*>(device), static_cast<unsigned long long>(gpa), static_cast<unsigned>(length));
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevWriteGuestMemory(LibOstrelPciDev* device, uint64_t gpa,
                                                                         uint32_t length, const uint8_t* buffer) {
  if (device == nullptr || (buffer == nullptr && length != 0)) return LibOstrelStatusInvalidArgument;
  return api::StatusOf(api::Device(device)->WriteGuestMemory(gpa, length, buffer),
                       LibOstrelStatusWriteGuestMemoryFailed,
                       L"[libostrel] WriteGuestMemory failed (0x%x), pci instance(%p), gpa(%llu) , length(%u)",
                       static_cast<void*>(device), static_cast<unsigned long long>(gpa), static_cast<unsigned>(length));
}
