// QueuedMemoryBackend: the asynchronous backend of the NVMe page's walk-through, blocks in memory served by a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <libostrel/nvme/async_storage_backend.h>

// Submit queues the request and returns; a thread of the backend's own serves the queue and
// ends each request from there. Nothing is cached, so every completed write is durable as far
// as this storage goes: no volatile cache, no flushes.
class QueuedMemoryBackend final : public nvme::AsyncStorageBackend {
 public:
  static constexpr uint32_t kBlockSize = 4096;

  explicit QueuedMemoryBackend(uint64_t block_count) : blocks_(block_count * kBlockSize) {
    server_ = std::thread([this] { Serve(); });
  }
  ~QueuedMemoryBackend() override {  // the controller has ended: nothing is out any more
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_one();
    server_.join();
  }

  nvme::StorageProperties properties() const override {
    nvme::StorageProperties properties;
    properties.block_size = kBlockSize;
    properties.block_count = blocks_.size() / kBlockSize;
    properties.volatile_write_cache = false;  // a completed write is as durable as it gets
    properties.write_zeroes = true;
    return properties;
  }

  void Submit(nvme::StorageRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&request);
    }
    queued_.notify_one();
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      nvme::StorageRequest& request = *queue_.front();
      queue_.pop_front();
      lock.unlock();
      request.Complete(Run(request));  // from this thread; the request is the controller's again
      lock.lock();
    }
  }

  nvme::StorageResult Run(const nvme::StorageRequest& request) {
    uint8_t* const at = blocks_.data() + request.first_block * kBlockSize;
    switch (request.operation) {
      case nvme::StorageOperation::kRead: std::memcpy(request.data.data(), at, request.data.size()); break;
      case nvme::StorageOperation::kWrite: std::memcpy(at, request.data.data(), request.data.size()); break;
      case nvme::StorageOperation::kWriteZeroes: std::memset(at, 0, request.block_count * kBlockSize); break;
      default: return nvme::StorageResult::kUnsupported;  // neither flushes nor deallocations are offered
    }
    return nvme::StorageResult::kOk;
  }

  std::vector<uint8_t> blocks_;  // only the server thread touches them
  std::mutex mutex_;             // guards queue_ and stopping_
  std::condition_variable queued_;
  std::deque<nvme::StorageRequest*> queue_;
  bool stopping_ = false;
  std::thread server_;
};
