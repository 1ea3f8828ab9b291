// MSI exports: the message address and data the guest programmed, and delivery.
#include "api/export_frame.h"
#include "device/guest_interfaces.h"

using namespace libostrel;

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetMsiInterruptInfo(LibOstrelPciDev* device,
                                                                            uint64_t* msi_address, uint32_t* data) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  PciDevice& pci = *api::Device(device);
  if (msi_address != nullptr) *msi_address = pci.GetMsiAddress();
  if (data != nullptr) *data = pci.GetMsiData();
  return LibOstrelStatusSuccess;
}

// Delivers exactly what it is given: the capability's enable bit and vector count are the
// host process's business, so the image is not consulted and no lock is taken.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevDeliverMsiInterrupt(LibOstrelPciDev* device,
                                                                            uint64_t msi_address, uint32_t data) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  IPciGuestMsiAccess& msi = *api::Device(device);
  return api::StatusOf(msi.DeliverMsiInterrupt(msi_address, data), LibOstrelStatusGuestAccessFailed,
                       L"[libostrel] DeliverMsiInterrupt failed (0x%x), pci instance(%p), msi_address(%llu) , data(%u)",
                       static_cast<void*>(device), static_cast<unsigned long long>(msi_address),
                       static_cast<unsigned>(data));
}
