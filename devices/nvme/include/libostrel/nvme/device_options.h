// The NVMe function's options: the controller's identity and limits, and how it reaches guest memory.
#pragma once

#include <cstdint>
#include <string>

namespace nvme {

/// What the controller reports and offers. The PCI function fills in the two PCI IDs from its own.
/// NvmeFunction::Create refuses limits outside the ranges given below.
struct ControllerConfig {
  uint16_t io_queue_pairs = 16;          ///< queue IDs 1 to this; at least 1
  uint16_t max_queue_entries = 1024;     ///< per I/O queue (CAP.MQES + 1), at least 2; the admin queues take up to 4096
  uint16_t interrupt_vectors = 8;        ///< the vectors a completion queue may name: 1 to the function's 8
  uint16_t pci_vendor_id = 0;            ///< Identify Controller's PCI Vendor ID (the function's)
  uint16_t pci_subsystem_vendor_id = 0;  ///< Identify Controller's PCI Subsystem Vendor ID (the function's)
  /// Identify Controller's serial number (its first 20 characters); the subsystem's NQN and the
  /// namespace's GUID are made from it.
  std::string serial = "OSTREL-NVME-0001";
  /// Identify Controller's model number (its first 40 characters).
  std::string model = "libostrel example NVMe controller";
  /// The firmware revision (its first 8 characters) in Identify Controller and the Firmware Slot log.
  std::string firmware = "1.0";
};

/// How NvmeFunction::Create builds the controller.
struct DeviceOptions {
  /// Queue rings as apertures instead of copies per entry. Off by default: a platform may revoke
  /// an aperture when the VM's memory map changes (a vfio-user client unmapping the range it
  /// lies in), and copies stay correct whatever the map does.
  bool map_queues = false;
  ControllerConfig controller;  ///< what the controller reports and offers
};

}  // namespace nvme
