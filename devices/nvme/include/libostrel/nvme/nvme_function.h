// NvmeFunction: the NVMe controller as a PCI function of a device host, over a storage backend.
#pragma once

/// @namespace nvme
/// The NVMe controller as a PCI function (NvmeFunction), over storage: an AsyncStorageBackend
/// (requests finished later, many in flight) or a StorageBackend (calls that finish before they
/// return, served from a pool of threads by ThreadedBackend), and two backends that come with
/// it, MemoryBackend and FileBackend. The target libostrel::nvme; docs/nvme-device.md walks
/// through it, its durability model and threads, and backends of an author's own.

#include <libostrel/kit/kit.h>

#include <cstdint>
#include <memory>

#include "async_storage_backend.h"
#include "device_options.h"
#include "storage_backend.h"

namespace nvme {

class NvmeDevice;

/// An NVMe controller with one namespace, the backend's blocks: class 01:08:02, its registers in
/// BAR 0 (64-bit, 16 KiB), MSI with 8 vectors. Create registers it with HDV; from then on the
/// guest's NVMe driver drives it, and a worker thread of its own runs the commands.
class NvmeFunction {
 public:
  /// Creates the library device, lays out its configuration space and registers it with HDV,
  /// over a synchronous backend: one whose bytes() are its blocks is served on the controller's
  /// thread, any other through a ThreadedBackend. A null storage or controller limits outside
  /// the ranges ControllerConfig gives are an invalid argument (Code::InvalidArgument); a storage
  /// of no blocks, of a block size other than 512 or 4096, or of more bytes than 64 bits count
  /// is Code::KitStorageSize.
  static libostrel::kit::Result<std::unique_ptr<NvmeFunction>> Create(void* hcs_system,
                                                                      const LibOstrelGuid& instance_id,
                                                                      std::unique_ptr<StorageBackend> storage,
                                                                      DeviceOptions options = {});
  /// The same over an asynchronous backend, its properties() checked as the synchronous one's
  /// sizes are.
  static libostrel::kit::Result<std::unique_ptr<NvmeFunction>> Create(void* hcs_system,
                                                                      const LibOstrelGuid& instance_id,
                                                                      std::unique_ptr<AsyncStorageBackend> storage,
                                                                      DeviceOptions options = {});
  /// Only once HDV can no longer call the device (the VM powered off).
  ~NvmeFunction();
  NvmeFunction(const NvmeFunction&) = delete;
  NvmeFunction& operator=(const NvmeFunction&) = delete;

  libostrel::kit::Device& device();  ///< the library device, through the kit
  /// The synchronous backend it was created with; null when it was created with an
  /// asynchronous one.
  StorageBackend* storage();
  /// The interface the controller reaches the storage through: the asynchronous backend it was
  /// created with, or the adapter serving the synchronous one.
  AsyncStorageBackend& backend();
  uint64_t block_count() const;  ///< the namespace's size in blocks, the backend's at creation
  uint32_t block_size() const;   ///< the namespace's block size in bytes, 512 or 4096
  /// Shutdowns the guest asked for and the controller completed, since creation.
  uint32_t shutdowns() const;
  /// Exceptions the kit caught in the device's callbacks (each answered HDV with an error).
  uint64_t exceptions_caught() const;

 private:
  explicit NvmeFunction(std::unique_ptr<NvmeDevice> device);

  std::unique_ptr<NvmeDevice> device_;
};

}  // namespace nvme
