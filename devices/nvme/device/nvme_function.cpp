// NvmeFunction: the public face of NvmeDevice, which keeps the controller's core out of the headers.
#include <libostrel/nvme/nvme_function.h>

#include "nvme_device.h"

namespace nvme {

libostrel::kit::Result<std::unique_ptr<NvmeFunction>> NvmeFunction::Create(void* hcs_system,
                                                                            const LibOstrelGuid& instance_id,
                                                                            std::unique_ptr<StorageBackend> storage,
                                                                            DeviceOptions options) {
  auto created = NvmeDevice::Create(hcs_system, instance_id, std::move(storage), std::move(options));
  if (!created.ok()) return created.status();
  return std::unique_ptr<NvmeFunction>(new NvmeFunction(std::move(created).value()));
}

libostrel::kit::Result<std::unique_ptr<NvmeFunction>> NvmeFunction::Create(void* hcs_system,
                                                                            const LibOstrelGuid& instance_id,
                                                                            std::unique_ptr<AsyncStorageBackend> storage,
                                                                            DeviceOptions options) {
  auto created = NvmeDevice::Create(hcs_system, instance_id, std::move(storage), std::move(options));
  if (!created.ok()) return created.status();
  return std::unique_ptr<NvmeFunction>(new NvmeFunction(std::move(created).value()));
}

NvmeFunction::NvmeFunction(std::unique_ptr<NvmeDevice> device) : device_(std::move(device)) {}
NvmeFunction::~NvmeFunction() = default;

libostrel::kit::Device& NvmeFunction::device() { return device_->device(); }
StorageBackend* NvmeFunction::storage() { return device_->storage(); }
AsyncStorageBackend& NvmeFunction::backend() { return device_->backend(); }
uint32_t NvmeFunction::block_size() const { return device_->block_size(); }
uint64_t NvmeFunction::block_count() const { return device_->block_count(); }
uint32_t NvmeFunction::shutdowns() const { return device_->shutdowns(); }
uint64_t NvmeFunction::exceptions_caught() const { return device_->exceptions_caught(); }

}  // namespace nvme
