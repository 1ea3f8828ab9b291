// The generic configuration-space accessors, by offset, at each width.
#include "api/export_frame.h"
#include "config/pci_config_space.h"

using namespace libostrel;

namespace {

// An offset up to the image's size is accepted even when the access runs past the end
// (the device operation then does nothing); only a larger one is refused.
bool OffsetAccepted(uint32_t offset) noexcept { return offset <= kConfigSpaceSize; }

template <class T, class Get>
LibOstrelStatus GetConfig(LibOstrelPciDev* device, uint32_t offset, T* value, Get get) noexcept {
  if (device == nullptr || !OffsetAccepted(offset) || value == nullptr) return LibOstrelStatusInvalidArgument;
  *value = get(*api::Device(device), offset);
  return LibOstrelStatusSuccess;
}

template <class Set>
LibOstrelStatus SetConfig(LibOstrelPciDev* device, uint32_t offset, Set set) noexcept {
  if (device == nullptr || !OffsetAccepted(offset)) return LibOstrelStatusInvalidArgument;
  set(*api::Device(device), offset);
  return LibOstrelStatusSuccess;
}

}  // namespace

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigByte(LibOstrelPciDev* device, uint32_t offset,
                                                                      uint8_t* value) {
  return GetConfig(device, offset, value, [](PciDevice& d, uint32_t o) { return d.GetConfigByte(o); });
}
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigWord(LibOstrelPciDev* device, uint32_t offset,
                                                                      uint16_t* value) {
  return GetConfig(device, offset, value, [](PciDevice& d, uint32_t o) { return d.GetConfigWord(o); });
}
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigDWord(LibOstrelPciDev* device, uint32_t offset,
                                                                       uint32_t* value) {
  return GetConfig(device, offset, value, [](PciDevice& d, uint32_t o) { return d.GetConfigDWord(o); });
}
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigQWord(LibOstrelPciDev* device, uint32_t offset,
                                                                       uint64_t* value) {
  return GetConfig(device, offset, value, [](PciDevice& d, uint32_t o) { return d.GetConfigQWord(o); });
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigByte(LibOstrelPciDev* device, uint32_t offset,
                                                                      uint8_t value) {
  return SetConfig(device, offset, [value](PciDevice& d, uint32_t o) { d.SetConfigByte(o, value); });
}
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigWord(LibOstrelPciDev* device, uint32_t offset,
                                                                      uint16_t value) {
  return SetConfig(device, offset, [value](PciDevice& d, uint32_t o) { d.SetConfigWord(o, value); });
}
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigDWord(LibOstrelPciDev* device, uint32_t offset,
                                                                       uint32_t value) {
  return SetConfig(device, offset, [value](PciDevice& d, uint32_t o) { d.SetConfigDWord(o, value); });
}
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigQWord(LibOstrelPciDev* device, uint32_t offset,
                                                                       uint64_t value) {
  return SetConfig(device, offset, [value](PciDevice& d, uint32_t o) { d.SetConfigQWord(o, value); });
}
