// ManualBackend: an asynchronous storage backend whose requests a test ends itself, in any order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <libostrel/nvme/async_storage_backend.h>

namespace nvme_test {

// Requests wait until the test ends them; each one submitted is also logged. Reads end with
// their buffer filled with a byte the test gives.
class ManualBackend final : public nvme::AsyncStorageBackend {
 public:
  struct Seen {
    nvme::StorageOperation operation;
    uint64_t first_block = 0;
    uint64_t block_count = 0;
    bool fua = false;
    bool operator==(const Seen&) const = default;
  };

  explicit ManualBackend(nvme::StorageProperties properties) : properties_(properties) {}

  nvme::StorageProperties properties() const override { return properties_; }
  void Submit(nvme::StorageRequest& request) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({request.operation, request.first_block, request.block_count, request.fua});
    out_.push_back(&request);
  }

  size_t out() {
    std::lock_guard lock(mutex_);
    return out_.size();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // The data of the `index`th request out (in submission order).
  std::vector<uint8_t> DataOf(size_t index) {
    std::lock_guard lock(mutex_);
    return {out_[index]->data.begin(), out_[index]->data.end()};
  }
  // Ends the `index`th request out (in submission order) with `result`; a read's data is `fill`.
  void End(size_t index, nvme::StorageResult result = nvme::StorageResult::kOk, uint8_t fill = 0) {
    nvme::StorageRequest* request;
    {
      std::lock_guard lock(mutex_);
      request = out_[index];
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    if (request->operation == nvme::StorageOperation::kRead) {
      std::memset(request->data.data(), fill, request->data.size());
    }
    request->Complete(result);
  }
  void EndAll(nvme::StorageResult result = nvme::StorageResult::kOk) {
    while (out() != 0) End(0, result);
  }

 private:
  const nvme::StorageProperties properties_;
  std::mutex mutex_;
  std::vector<nvme::StorageRequest*> out_;
  std::vector<Seen> seen_;
};

// What a disk with a volatile cache that takes FUA, zeroes and deallocation states.
inline nvme::StorageProperties CachedDisk(uint64_t blocks = 2048) {
  nvme::StorageProperties properties;
  properties.block_count = blocks;
  properties.volatile_write_cache = true;
  properties.honours_fua = true;
  properties.write_zeroes = true;
  properties.deallocate = true;
  return properties;
}

}  // namespace nvme_test
