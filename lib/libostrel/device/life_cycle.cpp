// HDV's life-cycle callbacks and the host's LifeCycleOps record.
#include "device/gone_answers.h"
#include "device/host_call_gate.h"
#include "device/pci_device.h"
#include "logging/ostrel_logger.h"

namespace libostrel {

// Once deletion has sealed the empty record, both leave it in place (as for IoRegionOps).
bool PciDevice::SetLifeCycleOps(LibOstrelLifeCycleFn start, LibOstrelLifeCycleFn first_write, LibOstrelLifeCycleFn stop,
                                void* context) noexcept {
  return life_cycle_ops_.Publish({.start = start, .first_write = first_write, .stop = stop, .context = context});
}

void PciDevice::ClearLifeCycleOps() noexcept { life_cycle_ops_.Clear(); }

void PciDevice::SealLifeCycleOpsAsGone() noexcept { life_cycle_ops_.Seal(PublishedRecord<LifeCycleOps>::kEmpty); }

// A deleted device refuses what would bring it up and ignores what would take it down, without
// a line: nothing of the host runs for it any more.
HRESULT PciDevice::Initialize() noexcept {
  if (gone()) return kDeviceGone;
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] Initialize the emulated device");
  return HDV_S_OK;
}

void PciDevice::Teardown() noexcept {
  if (gone()) return;
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] Teardown the emulated device");
}

// The configuration strings are accepted and never read, so a count without an array is
// harmless too.
HRESULT PciDevice::SetConfiguration(uint32_t /*count*/, const wchar_t* const* /*values*/) noexcept {
  return gone() ? kDeviceGone : HDV_S_OK;
}

HRESULT PciDevice::Start() {
  if (gone()) return kDeviceGone;
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] start the emulated device");
  const HostCallScope scope(this);
  const LifeCycleOps& ops = life_cycle_ops_.Current();
  if (ops.start != nullptr) ops.start(handle(), ops.context);
  return HDV_S_OK;
}

void PciDevice::Stop() {
  if (gone()) return;
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] stop the emulated device");
  const HostCallScope scope(this);
  const LifeCycleOps& ops = life_cycle_ops_.Current();
  if (ops.stop != nullptr) ops.stop(handle(), ops.context);
}

}  // namespace libostrel
