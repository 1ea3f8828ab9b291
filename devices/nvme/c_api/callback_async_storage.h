// CallbackAsyncStorage: an AsyncStorageBackend whose requests go to a C backend's submit callback.
#pragma once

#include <libostrel/nvme.h>
#include <libostrel/nvme/async_storage_backend.h>

namespace nvme::c_api {

// The table is copied at creation and must have passed CheckBackend in its asynchronous form.
// Each request travels as a LibOstrelNvmeIo in a handle of its own, which LibOstrelNvmeComplete
// ends together with the controller's request.
class CallbackAsyncStorage final : public AsyncStorageBackend {
 public:
  explicit CallbackAsyncStorage(const LibOstrelNvmeBackend& table) : table_(table) {}

  StorageProperties properties() const override;
  void Submit(StorageRequest& request) override;

 private:
  const LibOstrelNvmeBackend table_;
};

}  // namespace nvme::c_api
