// Device creation, deletion and the identifier getters.
#include <cstring>
#include <new>

#include "api/export_frame.h"
#include "device/parked_devices.h"
#include "hdv/device_host.h"

using namespace libostrel;

namespace {

static_assert(sizeof(LibOstrelGuid) == sizeof(GUID), "the public GUID has the platform's layout");

GUID ToGuid(const LibOstrelGuid& id) noexcept {
  GUID guid;
  std::memcpy(&guid, &id, sizeof guid);
  return guid;
}

// Copies one of the device's identifiers, exactly the bytes given at creation, and logs the call.
LibOstrelStatus CopyIdentifier(LibOstrelPciDev* device, LibOstrelGuid* out,
                               const GUID& (PciDevice::*identifier)() const noexcept, const wchar_t* line) noexcept {
  if (device == nullptr || out == nullptr) return LibOstrelStatusInvalidArgument;
  std::memcpy(out, &(api::Device(device)->*identifier)(), sizeof *out);
  Logger().Write(LibOstrelLogLevelDebug, line, static_cast<void*>(device));
  return LibOstrelStatusSuccess;
}

}  // namespace

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelNewPciDev(LibOstrelPciDev** device_out, void* hcs_system,
                                                            const LibOstrelGuid* class_id,
                                                            const LibOstrelGuid* instance_id) {
  if (device_out == nullptr || hcs_system == nullptr || class_id == nullptr || instance_id == nullptr) {
    return LibOstrelStatusInvalidArgument;
  }
  const HDV_HOST host = EnsureDeviceHost(hcs_system);
  if (host == nullptr) return LibOstrelStatusDeviceHostUnavailable;

  // An allocation failure is reported by a null handle; construction itself cannot fail.
  auto* device = new (std::nothrow)
      PciDevice(platform::Module::LoadHdv(), hcs_system, host, ToGuid(*class_id), ToGuid(*instance_id));
  LibOstrelPciDev* handle = device == nullptr ? nullptr : device->handle();
  *device_out = handle;
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] LibOstrelNewPciDev was called, vm instance(%p), pci instance(%p)",
                 hcs_system, static_cast<void*>(handle));
  return LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelDeletePciDev(LibOstrelPciDev* device) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  // Two callbacks that delete each other's device would wait for each other for ever: the one
  // whose deletion closes that cycle is refused, with the device left as it was, so that the
  // other returns and the host may delete this one later.
  bool deadlock = false;
  // A throwing on_unregistered still frees the device: the host's handle is gone either way.
  const LibOstrelStatus status = api::Guarded(LibOstrelStatusSuccess, [&] {
    deadlock = !api::Device(device)->UnRegisterDevice();
    return LibOstrelStatusSuccess;
  });
  if (deadlock) {
    Logger().Write(LibOstrelLogLevelError,
                   L"[libostrel] LibOstrelDeletePciDev refused: a callback of the device waits for this callback to "
                   L"return, pci instance(%p)",
                   static_cast<void*>(device));
    return LibOstrelStatusInvalidArgument;
  }
  FreeOrPark(api::Device(device));
  Logger().Write(LibOstrelLogLevelInfo, L"[libostrel] LibOstrelDeletePciDev was called, pci instance(%p)",
                 static_cast<void*>(device));
  return status;
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetDeviceClassId(LibOstrelPciDev* device,
                                                                         LibOstrelGuid* class_id_out) {
  return CopyIdentifier(device, class_id_out, &PciDevice::class_id,
                        L"[libostrel] LibOstrelPciDevGetDeviceClassId was called, pci instance(%p)");
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetDeviceInstanceId(LibOstrelPciDev* device,
                                                                            LibOstrelGuid* instance_id_out) {
  return CopyIdentifier(device, instance_id_out, &PciDevice::instance_id,
                        L"[libostrel] LibOstrelPciDevGetDeviceInstanceId was called, pci instance(%p)");
}
