// MSI: the examination of the capability after a guest write, the programmed message
// address and data, and delivery through HDV.
#include <mutex>

#include "config/config_space_layout.h"
#include "config/image_bytes.h"
#include "device/pci_device.h"
#include "logging/ostrel_logger.h"

namespace libostrel {

// WriteConfigSpace calls this with the device mutex held. The getters used here lock it again, so
// control, address and data all belong to the same state of the image.
void PciDevice::ExamineMsiCapability() noexcept {
  // One byte of the 16-bit control register is enough, because the enable bit (0) and the
  // multiple-enable field (bits 4 to 6) both lie in the low half.
  const uint8_t control = GetConfigByte(config_layout::kMsiControl);
  if ((control & config_layout::kMsiControlEnable) == 0) {
    Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] msi disable");
    return;
  }
  const unsigned multiple_enable =
      (control & config_layout::kMsiControlMultipleEnableMask) >> config_layout::kMsiControlMultipleEnableShift;
  // The field holds a power of two: control 0x31 gives 3, hence 8 vectors.
  const unsigned vector_count = 1u << multiple_enable;
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] msi capability (%llu,%u,%u)",
                 static_cast<unsigned long long>(GetMsiAddress()), static_cast<unsigned>(GetMsiData()), vector_count);
}

// Both halves are read in one hold, so they belong together. High 0x1 and low 0xFEE00000 give
// 0x1FEE00000.
uint64_t PciDevice::GetMsiAddress() noexcept {
  std::lock_guard lock(device_mutex_);
  const uint64_t low = image_bytes::Load<uint32_t>(config_space_, config_layout::kMsiAddressLow);
  const uint64_t high = image_bytes::Load<uint32_t>(config_space_, config_layout::kMsiAddressHigh);
  return (high << 32) | low;
}

uint32_t PciDevice::GetMsiData() noexcept { return GetConfigWord(config_layout::kMsiData); }

HRESULT PciDevice::DeliverMsiInterrupt(uint64_t msi_address, uint32_t data) noexcept {
  const auto deliver = hdv().deliver_guest_interrupt;
  // The entry point may be null, which is answered with HDV_E_NOTIMPL rather than called.
  if (deliver == nullptr) return HDV_E_NOTIMPL;
  return deliver(hdv_device(), msi_address, data);
}

}  // namespace libostrel
