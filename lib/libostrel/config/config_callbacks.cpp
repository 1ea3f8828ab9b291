// The HDV configuration callbacks: GetDetails and the guest's configuration reads and writes.
#include <mutex>

#include "config/config_space_layout.h"
#include "config/image_bytes.h"
#include "device/gone_answers.h"
#include "device/pci_device.h"
#include "logging/deferred_log.h"
#include "logging/ostrel_logger.h"

namespace libostrel {

namespace {

// The guest addresses configuration space one dword at a time; an unaligned offset names
// the dword that contains it.
constexpr uint32_t ContainingDword(uint32_t offset) noexcept { return offset & ~3u; }

static_assert(ContainingDword(kGuestConfigWindow - 1) + 4 == kGuestConfigWindow,
              "the guest's last dword ends at its window's end");

}  // namespace

HRESULT PciDevice::GetDetails(HDV_PCI_PNP_ID* pnp_id, uint32_t probed_bars_count, uint32_t* probed_bars) noexcept {
  if (gone()) return kDeviceGone;
  if (probed_bars_count != config_layout::kBarCount) return HDV_E_INVALIDARG;
  if (pnp_id == nullptr || probed_bars == nullptr) return HDV_E_INVALIDARG;

  // Each field in its own hold of the device mutex: a setter running meanwhile may make
  // the picture mix old and new values, which HDV tolerates as it would a live device.
  pnp_id->VendorID = GetConfigWord(config_layout::kVendorId);
  pnp_id->DeviceID = GetConfigWord(config_layout::kDeviceId);
  pnp_id->RevisionID = GetConfigByte(config_layout::kRevisionId);
  pnp_id->ProgIf = GetConfigByte(config_layout::kProgIf);
  pnp_id->SubClass = GetConfigByte(config_layout::kSubClass);
  pnp_id->BaseClass = GetConfigByte(config_layout::kBaseClass);
  pnp_id->SubVendorID = GetConfigWord(config_layout::kSubSystemVendorId);
  pnp_id->SubSystemID = GetConfigWord(config_layout::kSubSystemId);
  for (uint8_t bar = 0; bar < config_layout::kBarCount; ++bar) probed_bars[bar] = GetBaseAddress(bar);

  Logger().Write(LibOstrelLogLevelInfo,
                 L"[libostrel] GetDetails (0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x), (0x%x,0x%x,0x%x,0x%x,0x%x,0x%x)",
                 unsigned{pnp_id->VendorID}, unsigned{pnp_id->DeviceID}, unsigned{pnp_id->RevisionID},
                 unsigned{pnp_id->ProgIf}, unsigned{pnp_id->SubClass}, unsigned{pnp_id->BaseClass},
                 unsigned{pnp_id->SubVendorID}, unsigned{pnp_id->SubSystemID}, unsigned{probed_bars[0]},
                 unsigned{probed_bars[1]}, unsigned{probed_bars[2]}, unsigned{probed_bars[3]}, unsigned{probed_bars[4]},
                 unsigned{probed_bars[5]});
  return HDV_S_OK;
}

HRESULT PciDevice::ReadConfigSpace(uint32_t offset, uint32_t* value) noexcept {
  if (value == nullptr) return HDV_E_INVALIDARG;
  if (gone()) {
    *value = kGoneConfigValue;
    return HDV_S_OK;
  }
  std::lock_guard lock(device_mutex_);
  *value = offset < kGuestConfigWindow ? image_bytes::Load<uint32_t>(config_space_, ContainingDword(offset)) : 0;
  return HDV_S_OK;
}

HRESULT PciDevice::WriteConfigSpace(uint32_t offset, uint32_t value) noexcept {
  if (gone()) return HDV_S_OK;  // dropped, as a write to an absent function is
  // Only a write at the capability's first byte, which carries message control in its
  // upper half, is examined; the mutex stays held so the examination sees this write, and
  // its line is delivered once the mutex is released.
  if (offset == config_layout::kMsiExaminationTrigger) {
    DeferredLogLock lock(device_mutex_);
    image_bytes::Store<uint32_t>(config_space_, offset, value);
    ExamineMsiCapability();
    return HDV_S_OK;
  }
  std::lock_guard lock(device_mutex_);
  if (offset < kGuestConfigWindow) image_bytes::Store<uint32_t>(config_space_, ContainingDword(offset), value);
  return HDV_S_OK;
}

}  // namespace libostrel
