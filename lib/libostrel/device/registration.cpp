// Registering a device with HDV, and the teardown that deletion runs.
#include <mutex>
#include <optional>

#include "device/host_call_gate.h"
#include "device/pci_device.h"
#include "logging/deferred_log.h"
#include "logging/ostrel_logger.h"

namespace libostrel {

bool PciDevice::RegisterDevice(const LibOstrelRegisterDesc& desc, void* context) {
  // Stored first, so that on_unregistered runs at deletion even when HDV refuses.
  on_unregistered_.store(desc.on_unregistered, std::memory_order_release);
  registration_context_.store(context, std::memory_order_release);

  HRESULT hr = HDV_E_NOTIMPL;
  HDV_DEVICE registered = nullptr;
  if (const auto create = hdv().create_device_instance) {
    hr = create(device_host_, HdvDeviceTypePCI, &class_id_, &instance_id_, callback_table(), this, &registered);
  }
  if (hr < 0) {
    Logger().Write(LibOstrelLogLevelError, L"[libostrel] HdvCreateDeviceInstance failed(0x%x), hdv_device_host(%p)",
                   static_cast<unsigned>(hr), device_host_);
    return false;
  }

  registered_hdv_device_.store(registered, std::memory_order_release);
  set_hdv_device(registered);
  if (desc.on_registered != nullptr) {
    DeferredLogLock lock(device_mutex_);  // the lines of its calls arrive after the release
    desc.on_registered(handle(), context, config_->data());
  }
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] RegisterDevice success");
  return true;
}

bool PciDevice::UnRegisterDevice() {
  // The records are cleared by sealing the gone answers in their place; an HDV call that starts
  // from here on reaches no host callback, and no registration replaces them. Region creation is
  // refused from here on too. Then the calls that loaded an old record are waited for, so that
  // none runs host code once on_unregistered has begun. Only HDV calls a device, and only one it
  // accepted: a device never registered spares the process-wide barrier. The wait is reserved
  // before anything changes, so a deletion that could only wait for ever changes nothing.
  std::optional<HostCallWait> wait;
  if (hdv_device() != nullptr) {
    wait.emplace(this);
    if (wait->would_deadlock()) return false;
  }
  AnswerInterceptedAccessesAsGone();
  SealLifeCycleOpsAsGone();
  gone_.store(true, std::memory_order_release);
  if (wait) wait->Wait();
  // Only now, so that a callback that was in flight used its region's memory while it was mapped,
  // and every region it made is among those ended.
  DestroyAllRegions();
  if (const auto on_unregistered = on_unregistered_.load(std::memory_order_acquire)) {
    on_unregistered(handle(), registration_context_.load(std::memory_order_acquire));
  }
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] UnRegisterDevice finish");
  return true;
}

}  // namespace libostrel
