// ThreadedBackend and InlineBackend: requests to a synchronous backend, on a pool of threads or on the caller's.
#include <libostrel/nvme/threaded_backend.h>

#include <algorithm>
#include <vector>

namespace nvme {
namespace {

constexpr uint64_t kZeroStretchBytes = 64 * 1024;  // one write of zeros for a backend without WriteZeroes

StorageResult WriteZerosThroughWrites(StorageBackend& storage, uint64_t first_block, uint64_t block_count) {
  static const std::vector<uint8_t> zeros(kZeroStretchBytes);
  const uint64_t block_size = storage.block_size();
  const uint64_t stretch_blocks = std::max<uint64_t>(kZeroStretchBytes / block_size, 1);
  for (uint64_t done = 0; done < block_count;) {
    const uint64_t blocks = std::min(block_count - done, stretch_blocks);
    const StorageResult result =
        storage.WriteBlocks(first_block + done, std::span(zeros.data(), blocks * block_size), false);
    if (result != StorageResult::kOk) return result;
    done += blocks;
  }
  return StorageResult::kOk;
}

// A FUA write to a backend that does not take the flag is the write and then a flush.
StorageResult MakeDurable(StorageBackend& storage, StorageResult written, bool fua) {
  if (written != StorageResult::kOk || !fua || !storage.volatile_write_cache()) return written;
  return storage.FlushCache();
}

}  // namespace

StorageProperties SynchronousProperties(const StorageBackend& storage) {
  StorageProperties properties;
  properties.block_size = storage.block_size();
  properties.block_count = storage.block_count();
  properties.volatile_write_cache = storage.volatile_write_cache();
  properties.honours_fua = true;
  properties.write_zeroes = true;
  properties.deallocate = true;
  return properties;
}

StorageResult ServeRequest(StorageBackend& storage, const StorageRequest& request) {
  const bool backend_fua = storage.honours_fua();
  switch (request.operation) {
    case StorageOperation::kRead: return storage.ReadBlocks(request.first_block, request.data);
    case StorageOperation::kWrite: {
      const StorageResult written = storage.WriteBlocks(request.first_block, request.data, request.fua && backend_fua);
      return MakeDurable(storage, written, request.fua && !backend_fua);
    }
    case StorageOperation::kFlush: return storage.FlushCache();
    case StorageOperation::kWriteZeroes: {
      StorageResult zeroed = storage.WriteZeroes(request.first_block, request.block_count);
      if (zeroed == StorageResult::kUnsupported) {
        zeroed = WriteZerosThroughWrites(storage, request.first_block, request.block_count);
      }
      return MakeDurable(storage, zeroed, request.fua);
    }
    case StorageOperation::kDeallocate: {
      const StorageResult result = storage.DeallocateBlocks(request.first_block, request.block_count);
      return result == StorageResult::kUnsupported ? StorageResult::kOk : result;  // a hint it may ignore
    }
  }
  return StorageResult::kUnsupported;
}

ThreadedBackend::ThreadedBackend(StorageBackend& storage)
    : storage_(storage), max_threads_(std::max<uint32_t>(storage.max_parallel_calls(), 1)) {}

ThreadedBackend::~ThreadedBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

StorageProperties ThreadedBackend::properties() const { return SynchronousProperties(storage_); }

void ThreadedBackend::Submit(StorageRequest& request) {
  bool wake = false;
  bool unserved = false;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(&request);
    // A thread more when every one is busy; an idle one is woken instead.
    if (idle_ >= queued_.size()) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Serve(); });
      } catch (...) {
        // No thread to be had: the threads there are serve the queue, and with none the
        // request fails rather than wait for ever.
        if (threads_.empty()) {
          queued_.pop_back();
          unserved = true;
        }
      }
    }
  }
  if (wake) work_.notify_one();
  if (unserved) request.Complete(StorageResult::kInternal);
}

void ThreadedBackend::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    --idle_;
    if (queued_.empty()) return;  // stopping, with nothing left to serve
    StorageRequest& request = *queued_.front();
    queued_.pop_front();
    lock.unlock();
    request.Complete(ServeRequest(storage_, request));
    lock.lock();
  }
}

StorageProperties InlineBackend::properties() const { return SynchronousProperties(storage_); }

void InlineBackend::Submit(StorageRequest& request) { request.Complete(ServeRequest(storage_, request)); }

}  // namespace nvme
