// Binding the HDV entry points by name.
#include "hdv/hdv_entry_points.h"

#include "platform/platform.h"

namespace libostrel {
namespace {

template <class Fn>
void Bind(const platform::Module& module, const char* name, Fn& entry) noexcept {
  // A function pointer from dlsym/GetProcAddress converts to the entry's exact type.
  entry = reinterpret_cast<Fn>(module.Symbol(name));
}

}  // namespace

HdvEntryPoints BindHdvEntryPoints(const platform::Module& module) noexcept {
  HdvEntryPoints hdv;
  if (!module.loaded()) return hdv;
  Bind(module, "HdvInitializeDeviceHost", hdv.initialize_device_host);
  Bind(module, "HdvInitializeDeviceHostEx", hdv.initialize_device_host_ex);
  Bind(module, "HdvTeardownDeviceHost", hdv.teardown_device_host);
  Bind(module, "HdvCreateDeviceInstance", hdv.create_device_instance);
  Bind(module, "HdvReadGuestMemory", hdv.read_guest_memory);
  Bind(module, "HdvWriteGuestMemory", hdv.write_guest_memory);
  Bind(module, "HdvCreateGuestMemoryAperture", hdv.create_guest_memory_aperture);
  Bind(module, "HdvDestroyGuestMemoryAperture", hdv.destroy_guest_memory_aperture);
  Bind(module, "HdvDeliverGuestInterrupt", hdv.deliver_guest_interrupt);
  Bind(module, "HdvRegisterDoorbell", hdv.register_doorbell);
  Bind(module, "HdvUnregisterDoorbell", hdv.unregister_doorbell);
  Bind(module, "HdvCreateSectionBackedMmioRange", hdv.create_section_backed_mmio_range);
  Bind(module, "HdvDestroySectionBackedMmioRange", hdv.destroy_section_backed_mmio_range);
  return hdv;
}

}  // namespace libostrel
