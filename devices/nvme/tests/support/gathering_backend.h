// GatheringBackend: an asynchronous storage backend that holds every request until Unplug, then ends them all.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include <libostrel/nvme/async_storage_backend.h>

namespace nvme_test {

// Fast storage that gathers submissions as a batching backend does (io_uring entries sent with
// one enter) and does them inside Unplug, on the caller's thread: a request submitted with no
// Unplug after it waits here for good. The blocks are not kept; reads come back as zeros.
class GatheringBackend final : public nvme::AsyncStorageBackend {
 public:
  explicit GatheringBackend(nvme::StorageProperties properties) : properties_(properties) {}

  nvme::StorageProperties properties() const override { return properties_; }
  void Submit(nvme::StorageRequest& request) override {
    std::lock_guard lock(mutex_);
    held_.push_back(&request);
    operations_.push_back(request.operation);
  }
  void Unplug() override {
    std::vector<nvme::StorageRequest*> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(held_);
    }
    for (nvme::StorageRequest* request : batch) {
      if (request->operation == nvme::StorageOperation::kRead) std::memset(request->data.data(), 0, request->data.size());
      request->Complete(nvme::StorageResult::kOk);
    }
  }

  // Requests submitted and not yet sent by an Unplug.
  size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Every request's operation, in submission order.
  std::vector<nvme::StorageOperation> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

 private:
  const nvme::StorageProperties properties_;
  std::mutex mutex_;
  std::vector<nvme::StorageRequest*> held_;
  std::vector<nvme::StorageOperation> operations_;
};

}  // namespace nvme_test
