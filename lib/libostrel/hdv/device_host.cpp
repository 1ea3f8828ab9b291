// The device host: one per process, created once under an atomic guard.
#include "hdv/device_host.h"

#include <atomic>

#include "device/parked_devices.h"
#include "hdv/hdv_entry_points.h"
#include "logging/ostrel_logger.h"
#include "platform/platform.h"

namespace libostrel {
namespace {

constinit std::atomic<bool> g_creation_guard{false};
constinit std::atomic<HDV_HOST> g_device_host{nullptr};

// The platform module as the device host loaded it: the bound entries, and why the load failed
// when it did.
struct HostModule {
  HdvEntryPoints entries;
  bool loaded = false;
  platform::LoadFailure failure;
};

// The host's two entries come through the same system-directory-only load as every other
// entry; importing them at load time would let a planted module win. Loaded once and kept.
const HostModule& LoadedHostModule() noexcept {
  static const HostModule loaded = [] {
    HostModule host_module;
    platform::Module module = platform::Module::LoadHdv(&host_module.failure);
    host_module.entries = BindHdvEntryPoints(module);
    host_module.loaded = module.loaded();
    module.Pin();
    return host_module;
  }();
  return loaded;
}

HRESULT InitializeHost(HCS_SYSTEM hcs_system) noexcept {
  const HostModule& host_module = LoadedHostModule();
  // Without the module every HDV call answers E_NOTIMPL; this line says why, ahead of those.
  if (!host_module.loaded) Logger().Write(LibOstrelLogLevelWarning, L"[libostrel] %ls", host_module.failure.text);
  const auto initialize = host_module.entries.initialize_device_host;
  HDV_HOST host = nullptr;
  const HRESULT hr = initialize == nullptr ? HDV_E_NOTIMPL : initialize(hcs_system, &host);
  if (hr < 0) {
    Logger().Write(LibOstrelLogLevelError, L"[libostrel] HdvInitializeDeviceHost failed(0x%x), hcs_system(%p)",
                   static_cast<unsigned>(hr), hcs_system);
    g_creation_guard.exchange(false);
    return hr;
  }
  g_device_host.store(host, std::memory_order_release);
  return hr;
}

}  // namespace

HRESULT CreateDeviceHost(HCS_SYSTEM hcs_system) noexcept {
  if (g_creation_guard.exchange(true)) return HDV_S_OK;
  return InitializeHost(hcs_system);
}

HDV_HOST EnsureDeviceHost(HCS_SYSTEM hcs_system) noexcept {
  if (!g_creation_guard.exchange(true)) InitializeHost(hcs_system);
  return g_device_host.load(std::memory_order_acquire);
}

void DeleteDeviceHost() noexcept {
  // Taken by one exchange, so that of two deletions at once only one tears the host down.
  const HDV_HOST host = g_device_host.exchange(nullptr, std::memory_order_acq_rel);
  if (host == nullptr) return;
  const auto teardown = LoadedHostModule().entries.teardown_device_host;
  const HRESULT hr = teardown == nullptr ? HDV_E_NOTIMPL : teardown(host);
  // HDV calls none of the host's devices any more, unless the teardown failed.
  EndHostGeneration(hr >= 0);
  g_creation_guard.exchange(false);
}

}  // namespace libostrel
