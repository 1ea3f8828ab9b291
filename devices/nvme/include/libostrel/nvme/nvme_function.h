// NvmeFunction: the NVMe controller as a PCI function of a device host, over a storage backend.
#pragma once

/// @namespace nvme
/// The NVMe controller as a PCI function (NvmeFunction), over a StorageBackend: the interface a
/// backend implements, and two that come with it, MemoryBackend and FileBackend. The target
/// libostrel::nvme; docs/nvme-device.md walks through it and a backend of an author's own.

#include <libostrel/kit/kit.h>

#include <cstdint>
#include <memory>

#include "device_options.h"
#include "storage_backend.h"

namespace nvme {

class NvmeDevice;

/// An NVMe controller with one namespace, the backend's blocks: class 01:08:02, its registers in
/// BAR 0 (64-bit, 16 KiB), MSI with 8 vectors. Create registers it with HDV; from then on the
/// guest's NVMe driver drives it, and a worker thread of its own runs the commands.
class NvmeFunction {
 public:
  /// Creates the library device, lays out its configuration space and registers it with HDV.
  /// A null storage, one whose block size is not 512, or controller limits outside the ranges
  /// ControllerConfig gives, is an invalid argument.
  static libostrel::kit::Result<std::unique_ptr<NvmeFunction>> Create(void* hcs_system,
                                                                      const LibOstrelGuid& instance_id,
                                                                      std::unique_ptr<StorageBackend> storage,
                                                                      DeviceOptions options = {});
  /// Only once HDV can no longer call the device (the VM powered off).
  ~NvmeFunction();
  NvmeFunction(const NvmeFunction&) = delete;
  NvmeFunction& operator=(const NvmeFunction&) = delete;

  libostrel::kit::Device& device();  ///< the library device, through the kit
  StorageBackend& storage();         ///< the backend it was created with
  uint64_t block_count() const;      ///< the namespace's size in blocks, the backend's at creation
  /// Shutdowns the guest asked for and the controller completed, since creation.
  uint32_t shutdowns() const;
  /// Exceptions the kit caught in the device's callbacks (each answered HDV with an error).
  uint64_t exceptions_caught() const;

 private:
  explicit NvmeFunction(std::unique_ptr<NvmeDevice> device);

  std::unique_ptr<NvmeDevice> device_;
};

}  // namespace nvme
