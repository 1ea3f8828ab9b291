// HDV's life-cycle callbacks and the host's LifeCycleOps record.
#include "device/pci_device.h"
#include "logging/ostrel_logger.h"

namespace libostrel {

void PciDevice::SetLifeCycleOps(LibOstrelLifeCycleFn start, LibOstrelLifeCycleFn first_write, LibOstrelLifeCycleFn stop,
                                void* context) noexcept {
  // The context goes first: a callback that becomes visible must not meet an older context.
  life_cycle_ops_.context.store(context, std::memory_order_release);
  life_cycle_ops_.start.store(start, std::memory_order_release);
  life_cycle_ops_.first_write.store(first_write, std::memory_order_release);
  life_cycle_ops_.stop.store(stop, std::memory_order_release);
}

void PciDevice::ClearLifeCycleOps() noexcept { SetLifeCycleOps(nullptr, nullptr, nullptr, nullptr); }

HRESULT PciDevice::Initialize() noexcept {
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] Initialize the emulated device");
  return HDV_S_OK;
}

void PciDevice::Teardown() noexcept {
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] Teardown the emulated device");
}

// The configuration strings are accepted and never read, so a count without an array is
// harmless too.
HRESULT PciDevice::SetConfiguration(uint32_t /*count*/, const wchar_t* const* /*values*/) noexcept { return HDV_S_OK; }

HRESULT PciDevice::Start() {
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] start the emulated device");
  if (const auto start = life_cycle_ops_.start.load(std::memory_order_acquire)) {
    start(handle(), life_cycle_ops_.context.load(std::memory_order_acquire));
  }
  return HDV_S_OK;
}

void PciDevice::Stop() {
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] stop the emulated device");
  if (const auto stop = life_cycle_ops_.stop.load(std::memory_order_acquire)) {
    stop(handle(), life_cycle_ops_.context.load(std::memory_order_acquire));
  }
}

}  // namespace libostrel
