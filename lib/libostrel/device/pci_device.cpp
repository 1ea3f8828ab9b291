// PciDevice construction and destruction.
#include "device/pci_device.h"

#include "device/parked_devices.h"
#include "memory/mmio_region_mapping.h"

namespace libostrel {

PciDevice::PciDevice(platform::Module module, HCS_SYSTEM hcs_system, HDV_HOST device_host, const GUID& class_id,
                     const GUID& instance_id) noexcept
    : HdvPciDeviceBase(std::move(module)),
      hcs_system_(hcs_system),
      device_host_(device_host),
      class_id_(class_id),
      instance_id_(instance_id),
      host_generation_(CurrentHostGeneration()) {}

// Members go in reverse order: the region maps (emptied by deletion before this runs),
// the BAR mutexes, the device mutex; last the base releases its module reference.
PciDevice::~PciDevice() = default;

}  // namespace libostrel
