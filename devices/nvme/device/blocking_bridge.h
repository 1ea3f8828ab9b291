// BlockingBridge: an AsyncStorageBackend called as a synchronous StorageBackend, each call waiting for its request.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <libostrel/nvme/async_storage_backend.h>
#include <libostrel/nvme/storage_backend.h>

namespace nvme {

// One request at a time, each call submitting it and waiting for its end: how a controller that
// makes one call at a time reaches an asynchronous backend.
class BlockingBridge final : public StorageBackend, private StorageCompletion {
 public:
  explicit BlockingBridge(std::unique_ptr<AsyncStorageBackend> backend)
      : backend_(std::move(backend)), properties_(backend_->properties()) {}

  AsyncStorageBackend& backend() { return *backend_; }
  uint32_t block_size() const override { return properties_.block_size; }
  uint64_t block_count() const override { return properties_.block_count; }
  bool volatile_write_cache() const override { return properties_.volatile_write_cache; }
  bool Read(uint64_t first_block, std::span<uint8_t> out) override {
    return ReadBlocks(first_block, out) == StorageResult::kOk;
  }
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override {
    return WriteBlocks(first_block, in, false) == StorageResult::kOk;
  }
  bool Flush() override { return FlushCache() == StorageResult::kOk; }
  bool Deallocate(uint64_t first_block, uint64_t blocks) override {
    return DeallocateBlocks(first_block, blocks) == StorageResult::kOk;
  }
  StorageResult ReadBlocks(uint64_t first_block, std::span<uint8_t> out) override {
    return Run(StorageOperation::kRead, first_block, out.size() / properties_.block_size, out);
  }
  StorageResult WriteBlocks(uint64_t first_block, std::span<const uint8_t> in, bool) override {
    // The backend only reads a write's data.
    const std::span<uint8_t> data(const_cast<uint8_t*>(in.data()), in.size());
    return Run(StorageOperation::kWrite, first_block, in.size() / properties_.block_size, data);
  }
  StorageResult FlushCache() override {
    if (!properties_.volatile_write_cache) return StorageResult::kOk;
    return Run(StorageOperation::kFlush, 0, 0, {});
  }
  StorageResult WriteZeroes(uint64_t first_block, uint64_t blocks) override {
    if (!properties_.write_zeroes) return StorageResult::kUnsupported;
    return Run(StorageOperation::kWriteZeroes, first_block, blocks, {});
  }
  StorageResult DeallocateBlocks(uint64_t first_block, uint64_t blocks) override {
    if (!properties_.deallocate) return StorageResult::kOk;
    return Run(StorageOperation::kDeallocate, first_block, blocks, {});
  }
  uint8_t* bytes() override { return backend_->bytes(); }

 private:
  StorageResult Run(StorageOperation operation, uint64_t first_block, uint64_t blocks, std::span<uint8_t> data) {
    std::lock_guard one_at_a_time(call_mutex_);
    StorageRequest request;
    request.operation = operation;
    request.first_block = first_block;
    request.block_count = blocks;
    request.data = data;
    request.completion = this;
    done_ = false;
    backend_->Submit(request);
    backend_->Unplug();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
    return result_;
  }
  void StorageRequestCompleted(StorageRequest&, StorageResult result) noexcept override {
    {
      std::lock_guard lock(mutex_);
      result_ = result;
      done_ = true;
    }
    ended_.notify_all();
  }

  std::unique_ptr<AsyncStorageBackend> backend_;
  const StorageProperties properties_;
  std::mutex call_mutex_;  // one request in flight
  std::mutex mutex_;       // guards done_ and result_
  std::condition_variable ended_;
  bool done_ = false;
  StorageResult result_ = StorageResult::kOk;
};

}  // namespace nvme
