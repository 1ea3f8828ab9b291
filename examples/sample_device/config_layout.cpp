// SampleDevice: identity, BAR sizing masks and the MSI capability in the configuration space.
#include <cstring>

#include "sample_device.h"
#include "sample_registers.h"

namespace sample {
namespace {

void StoreWord(uint8_t* config_space, uint32_t offset, uint16_t value) {
  config_space[offset] = static_cast<uint8_t>(value);
  config_space[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadWord(const uint8_t* config_space, uint32_t offset) {
  return static_cast<uint16_t>(config_space[offset] | config_space[offset + 1] << 8);
}

}  // namespace

LibOstrelStatus SampleDevice::ConfigureIdentityAndBars() {
  // Each setter writes one register of the image; the first failure is the answer.
  const LibOstrelStatus results[] = {
      LibOstrelPciDevSetVendorId(device_, kVendorId),
      LibOstrelPciDevSetDeviceId(device_, kDeviceId),
      LibOstrelPciDevSetRevisionId(device_, kRevisionId),
      LibOstrelPciDevSetClassBase(device_, kClassBase),
      LibOstrelPciDevSetClassSub(device_, kClassSub),
      LibOstrelPciDevSetConfigByte(device_, cfg::kProgIf, 0),
      LibOstrelPciDevSetSubSystemVendorId(device_, kSubsystemVendorId),
      LibOstrelPciDevSetSubSystemId(device_, kSubsystemId),
      // MSI only: no legacy interrupt pin.
      LibOstrelPciDevSetInterruptPin(device_, 0),
      // HDV learns the BAR sizes from these masks. BAR 0 through the typed setter (memory,
      // 32-bit, not prefetchable), BAR 2 as the raw register value with its prefetchable bit.
      LibOstrelPciDevSetBaseAddress(device_, kRegisterBar, /*is_io=*/0, /*prefetchable=*/0, /*is_64bit=*/0,
                                    kRegisterBarMask),
      LibOstrelPciDevSetBaseAddressRaw(device_, kWindowBar, kWindowBarMask),
  };
  for (const LibOstrelStatus result : results) {
    if (result != LibOstrelStatusSuccess) return result;
  }
  return LibOstrelStatusSuccess;
}

// Runs once HDV has accepted the device, with the device lock held: the image can be edited in
// place, and nothing the guest reads can interleave with the edit.
void SampleDevice::OnRegistered(LibOstrelPciDev*, void* context, uint8_t* config_space) {
  auto* self = static_cast<SampleDevice*>(context);

  // The capability list: the status register announces it, 0x34 points at its first entry.
  StoreWord(config_space, cfg::kStatus,
            static_cast<uint16_t>(LoadWord(config_space, cfg::kStatus) | cfg::kStatusCapabilityList));
  config_space[cfg::kCapabilityPointer] = static_cast<uint8_t>(msi::kOffset);

  // MSI, 64-bit message address, one vector, disabled until the driver enables it.
  config_space[msi::kOffset] = msi::kCapabilityId;
  config_space[msi::kNextPointer] = 0;  // the last capability
  StoreWord(config_space, msi::kMessageControl, msi::kControl64Bit);
  std::memset(config_space + msi::kAddressLow, 0, msi::kData + 2 - msi::kAddressLow);

  self->Emit("on_registered: MSI capability at 0x%02x (64-bit address, 1 vector)", msi::kOffset);
}

void SampleDevice::OnUnregistered(LibOstrelPciDev*, void* context) {
  static_cast<SampleDevice*>(context)->Emit("on_unregistered: the device is being deleted");
}

}  // namespace sample
