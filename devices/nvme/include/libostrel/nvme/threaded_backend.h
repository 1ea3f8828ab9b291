// ThreadedBackend and InlineBackend: a synchronous StorageBackend served as an AsyncStorageBackend.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "async_storage_backend.h"
#include "storage_backend.h"

namespace nvme {

/// Serves a StorageBackend from a pool of threads, as QEMU's aio=threads serves a plain file:
/// each request becomes one call on a pool thread, up to storage.max_parallel_calls() at once,
/// so calls overlap as the guest's commands do. Threads start as requests need them and stay
/// until the adapter is destroyed, which waits for the calls under way. Write Zeroes the backend
/// does not offer (kUnsupported) becomes writes of zeros; a FUA write to a backend that does not
/// honour FUA becomes the write and then FlushCache, both on the same thread.
class ThreadedBackend final : public AsyncStorageBackend {
 public:
  /// Serves `storage`, which must outlive the adapter.
  explicit ThreadedBackend(StorageBackend& storage);
  /// Waits for the requests under way and ends the threads.
  ~ThreadedBackend() override;
  ThreadedBackend(const ThreadedBackend&) = delete;
  ThreadedBackend& operator=(const ThreadedBackend&) = delete;

  /// See SynchronousProperties.
  StorageProperties properties() const override;
  /// Queues the request for a pool thread.
  void Submit(StorageRequest& request) override;
  /// The backend's bytes(), when it has them.
  uint8_t* bytes() override { return storage_.bytes(); }

 private:
  void Serve();

  StorageBackend& storage_;
  const uint32_t max_threads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::deque<StorageRequest*> queued_;
  std::vector<std::thread> threads_;
  uint32_t idle_ = 0;
  bool stopping_ = false;
};

/// Serves a StorageBackend on the thread that submits: each request is one call, done and
/// completed before Submit returns. For storage whose calls are quick (in memory), where a
/// hand-off to another thread costs more than the call, and for tests that want one thread.
class InlineBackend final : public AsyncStorageBackend {
 public:
  /// Serves `storage`, which must outlive the adapter.
  explicit InlineBackend(StorageBackend& storage) : storage_(storage) {}

  /// See SynchronousProperties.
  StorageProperties properties() const override;
  /// Makes the call and completes the request.
  void Submit(StorageRequest& request) override;
  /// The backend's bytes(), when it has them.
  uint8_t* bytes() override { return storage_.bytes(); }

 private:
  StorageBackend& storage_;
};

/// The one call a synchronous backend makes for a request, with the fallbacks the adapters share
/// (zeros written for a backend without WriteZeroes, FlushCache after a FUA write it does not
/// honour). For adapters of an author's own.
StorageResult ServeRequest(StorageBackend& storage, const StorageRequest& request);

/// The properties the adapters report for `storage`: its block size, block count and
/// volatile_write_cache(), with FUA, Write Zeroes and deallocation always offered (ServeRequest
/// supplies what the backend lacks).
StorageProperties SynchronousProperties(const StorageBackend& storage);

}  // namespace nvme
