// The 13 HDV entry points, bound by name from the platform module.
#pragma once

#include "hdv/hdv_abi.h"

namespace libostrel {
namespace platform {
class Module;
}

// A missing module or name leaves its entry null; the operation that needs it answers
// E_NOTIMPL without calling anything.
struct HdvEntryPoints {
  PFN_HdvInitializeDeviceHost initialize_device_host = nullptr;
  PFN_HdvInitializeDeviceHostEx initialize_device_host_ex = nullptr;
  PFN_HdvTeardownDeviceHost teardown_device_host = nullptr;
  PFN_HdvCreateDeviceInstance create_device_instance = nullptr;
  PFN_HdvReadGuestMemory read_guest_memory = nullptr;
  PFN_HdvWriteGuestMemory write_guest_memory = nullptr;
  PFN_HdvCreateGuestMemoryAperture create_guest_memory_aperture = nullptr;
  PFN_HdvDestroyGuestMemoryAperture destroy_guest_memory_aperture = nullptr;
  PFN_HdvDeliverGuestInterrupt deliver_guest_interrupt = nullptr;
  PFN_HdvRegisterDoorbell register_doorbell = nullptr;
  PFN_HdvUnregisterDoorbell unregister_doorbell = nullptr;
  PFN_HdvCreateSectionBackedMmioRange create_section_backed_mmio_range = nullptr;
  PFN_HdvDestroySectionBackedMmioRange destroy_section_backed_mmio_range = nullptr;
};

// Looks up every name in the module, in the order of the fields above.
HdvEntryPoints BindHdvEntryPoints(const platform::Module& module) noexcept;

}  // namespace libostrel
