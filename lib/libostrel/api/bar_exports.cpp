// The BAR setters: a BAR composed from address and type flags, or a raw register value.
#include "api/export_frame.h"
#include "config/config_space_layout.h"

using namespace libostrel;

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetBaseAddress(LibOstrelPciDev* device, uint8_t bar_index,
                                                                       uint8_t is_io, uint8_t prefetchable,
                                                                       uint8_t is_64bit, uint32_t address) {
  if (device == nullptr || !config_layout::IsBarIndex(bar_index)) return LibOstrelStatusInvalidArgument;
  api::Device(device)->SetBaseAddress(bar_index, is_io, prefetchable, is_64bit, address);
  Logger().Write(LibOstrelLogLevelInfo,
                 L"[libostrel] LibOstrelPciDevSetBaseAddress was called, pci instance(%p), bar_index(0x%x) "
                 L"detail(%d,%d,%d,0x%x)",
                 static_cast<void*>(device), unsigned{bar_index}, int{is_io}, int{prefetchable}, int{is_64bit},
                 unsigned{address});
  return LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetBaseAddressRaw(LibOstrelPciDev* device, uint8_t bar_index,
                                                                          uint32_t address) {
  if (device == nullptr || !config_layout::IsBarIndex(bar_index)) return LibOstrelStatusInvalidArgument;
  api::Device(device)->SetBaseAddressRaw(bar_index, address);
  Logger().Write(LibOstrelLogLevelInfo,
                 L"[libostrel] LibOstrelPciDevSetBaseAddressRaw was called, pci instance(%p), bar_index(0x%x), "
                 L"address(%x)",
                 static_cast<void*>(device), unsigned{bar_index}, unsigned{address});
  return LibOstrelStatusSuccess;
}
