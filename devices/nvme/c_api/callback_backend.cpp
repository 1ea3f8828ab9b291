// CallbackBackend: each StorageBackend call as a C callback, or as a submission waited for.
#include "callback_backend.h"

#include <condition_variable>
#include <mutex>

#include "creation_checks.h"
#include "request.h"

namespace nvme::c_api {

namespace {

// A request whose submitter blocks until the backend completes it, on whatever thread.
class WaitedRequest final : public LibOstrelNvmeRequest {
 public:
  void Complete(LibOstrelNvmeResult result) noexcept override {
    // Notified under the lock: the waiter may destroy this object as soon as it sees done_, and
    // it cannot see it before the lock is released, after which nothing here touches the object.
    std::lock_guard lock(mutex_);
    result_ = result;
    done_ = true;
    completed_.notify_one();
  }

  LibOstrelNvmeResult Wait() {
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [this] { return done_; });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable completed_;
  bool done_ = false;
  LibOstrelNvmeResult result_ = LibOstrelNvmeResultInternalError;
};

}  // namespace

LibOstrelNvmeResult CallbackBackend::SubmitAndWait(const LibOstrelNvmeIo& io) {
  WaitedRequest request;
  const LibOstrelNvmeResult submitted = table_.submit(table_.context, &io, &request);
  if (submitted != LibOstrelNvmeResultSuccess) return submitted;
  return request.Wait();
}

bool CallbackBackend::Read(uint64_t first_block, std::span<uint8_t> out) {
  if (asynchronous()) {
    const LibOstrelNvmeIo io{LibOstrelNvmeOpRead, 0, first_block, BlocksIn(out.size()), out.data()};
    return SubmitAndWait(io) == LibOstrelNvmeResultSuccess;
  }
  return table_.read(table_.context, first_block, BlocksIn(out.size()), out.data()) == LibOstrelNvmeResultSuccess;
}

bool CallbackBackend::Write(uint64_t first_block, std::span<const uint8_t> in) {
  if (asynchronous()) {
    // The request's data is not const for the reads' sake; a write's is never written.
    const LibOstrelNvmeIo io{LibOstrelNvmeOpWrite, 0, first_block, BlocksIn(in.size()), const_cast<uint8_t*>(in.data())};
    return SubmitAndWait(io) == LibOstrelNvmeResultSuccess;
  }
  return table_.write(table_.context, first_block, BlocksIn(in.size()), in.data(), 0) == LibOstrelNvmeResultSuccess;
}

bool CallbackBackend::Flush() {
  if (asynchronous()) {
    const LibOstrelNvmeIo io{LibOstrelNvmeOpFlush, 0, 0, 0, nullptr};
    return SubmitAndWait(io) == LibOstrelNvmeResultSuccess;
  }
  return table_.flush(table_.context) == LibOstrelNvmeResultSuccess;
}

bool CallbackBackend::Deallocate(uint64_t first_block, uint64_t block_count) {
  if (asynchronous()) {
    if ((table_.properties & LibOstrelNvmeBackendSubmitsDeallocate) == 0) return true;  // a hint it does without
    const LibOstrelNvmeIo io{LibOstrelNvmeOpDeallocate, 0, first_block, block_count, nullptr};
    return SubmitAndWait(io) == LibOstrelNvmeResultSuccess;
  }
  if (table_.deallocate == nullptr) return true;
  return table_.deallocate(table_.context, first_block, block_count) == LibOstrelNvmeResultSuccess;
}

LibOstrelNvmeStatus CheckBackend(const LibOstrelNvmeBackend& table) {
  const bool synchronous = table.read != nullptr || table.write != nullptr || table.flush != nullptr ||
                           table.write_zeroes != nullptr || table.deallocate != nullptr;
  if (table.submit != nullptr) {
    if (synchronous) return LibOstrelNvmeStatusBadBackend;
  } else if (table.read == nullptr || table.write == nullptr || table.flush == nullptr) {
    return LibOstrelNvmeStatusBadBackend;
  }
  return CheckGeometry(table.block_size, table.block_count);
}

}  // namespace nvme::c_api
