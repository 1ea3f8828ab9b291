// Calls a device's HDV configuration callbacks straight through the library's callback
// table, with the device as HDV's context: the guest side without a simulated HDV.
#pragma once

#include <cstdint>

#include "device/pci_device.h"
#include "libostrel/libostrel.h"

namespace libostrel::testing {

inline void* HdvContext(LibOstrelPciDev* device) { return PciDevice::FromHandle(device); }

inline HRESULT TableConfigRead(LibOstrelPciDev* device, uint32_t offset, uint32_t* value) {
  return PciDevice::callback_table()->ReadConfigSpace(HdvContext(device), offset, value);
}

inline HRESULT TableConfigWrite(LibOstrelPciDev* device, uint32_t offset, uint32_t value) {
  return PciDevice::callback_table()->WriteConfigSpace(HdvContext(device), offset, value);
}

inline HRESULT TableGetDetails(LibOstrelPciDev* device, HDV_PCI_PNP_ID* pnp_id, uint32_t count,
                               uint32_t* probed_bars) {
  return PciDevice::callback_table()->GetDetails(HdvContext(device), pnp_id, count, probed_bars);
}

}  // namespace libostrel::testing
