// HDV entries for device hosts and device instances.
#include "hdv/entry_frame.h"
#include "hdv/hdv_entries.h"
#include "hdv/journal_format.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvInitializeDeviceHost(HCS_SYSTEM compute_system, HDV_HOST* device_host) {
  return RunEntry("HdvInitializeDeviceHost",
                  EntryArguments("compute_system=0x%llx, device_host=0x%llx", Hex(compute_system), Hex(device_host)),
                  [&](Simulator& sim) { return sim.CreateHost(compute_system, 0, device_host); });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvInitializeDeviceHostEx(HCS_SYSTEM compute_system,
                                                                   HDV_DEVICE_HOST_FLAGS flags,
                                                                   HDV_HOST* device_host) {
  return RunEntry("HdvInitializeDeviceHostEx",
                  EntryArguments("compute_system=0x%llx, flags=0x%x, device_host=0x%llx", Hex(compute_system),
                                 RawValue(flags), Hex(device_host)),
                  [&](Simulator& sim) { return sim.CreateHost(compute_system, RawValue(flags), device_host); });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvTeardownDeviceHost(HDV_HOST device_host) {
  return RunEntry("HdvTeardownDeviceHost", EntryArguments("device_host=0x%llx", Hex(device_host)),
                  [&](Simulator& sim) { return sim.TeardownHost(device_host); });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvCreateDeviceInstance(HDV_HOST device_host, HDV_DEVICE_TYPE device_type,
                                                                 const GUID* device_class_id,
                                                                 const GUID* device_instance_id,
                                                                 const void* device_interface, void* device_context,
                                                                 HDV_DEVICE* device_handle) {
  const GuidText class_text(device_class_id), instance_text(device_instance_id);
  return RunEntry("HdvCreateDeviceInstance",
                  EntryArguments("device_host=0x%llx, device_type=%d, class_id=%s, instance_id=%s, "
                                 "interface=0x%llx, context=0x%llx, device_handle=0x%llx",
                                 Hex(device_host), static_cast<int>(RawValue(device_type)), class_text.text, instance_text.text,
                                 Hex(device_interface), Hex(device_context), Hex(device_handle)),
                  [&](Simulator& sim) {
                    return sim.CreateDevice(device_host, RawValue(device_type), device_class_id, device_instance_id,
                                            device_interface, device_context, device_handle);
                  });
}
