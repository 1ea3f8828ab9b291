// FileBackend on Windows: overlapped I/O on the file, one completion port and its thread.
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_engine.h"

namespace nvme {
namespace {

// Completion keys: a transfer on the file, and the packet that ends the completion thread.
constexpr ULONG_PTR kFileKey = 1;
constexpr ULONG_PTR kStopKey = 2;

// An owner of a handle that INVALID_HANDLE_VALUE or null leaves empty.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// One request and its step; Write Zeroes is writes from a block of zeros.
struct Operation {
  enum class Step : uint8_t { kTransfer, kWriteZeros, kFlush };
  Operation(StorageRequest& of, uint64_t block_size) : transfer(of, block_size) {}
  OVERLAPPED overlapped{};  // first: the completion's OVERLAPPED is the operation's
  FileTransfer transfer;
  Step step = Step::kTransfer;
};

// The failure a Windows error becomes, for a request that reads or one that changes the file.
StorageResult ResultOf(DWORD error, bool write) {
  switch (error) {
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_IO_DEVICE:
    case ERROR_HANDLE_EOF: return write ? StorageResult::kWriteFault : StorageResult::kMediaError;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return StorageResult::kOutOfSpace;
    case ERROR_WRITE_PROTECT:
    case ERROR_ACCESS_DENIED: return StorageResult::kReadOnly;
    case ERROR_NOT_SUPPORTED: return StorageResult::kUnsupported;
    default: return StorageResult::kInternal;
  }
}

HANDLE OpenOverlapped(const std::string& path, bool write_through) {
  const DWORD flags = FILE_FLAG_OVERLAPPED | (write_through ? FILE_FLAG_WRITE_THROUGH : 0);
  return ::CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

class PortEngine final : public FileBackend::Engine {
 public:
  static std::unique_ptr<PortEngine> Open(const std::string& path, uint32_t block_size, bool write_through) {
    auto engine = std::unique_ptr<PortEngine>(new PortEngine(path, block_size, write_through));
    if (!engine->Ready()) return nullptr;
    engine->completer_ = std::thread([raw = engine.get()] { raw->Complete(); });
    engine->flusher_ = std::thread([raw = engine.get()] { raw->Flush(); });
    return engine;
  }

  ~PortEngine() override {
    Unplug();
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return outstanding_ == 0; });
      stopping_ = true;
    }
    flushes_waiting_.notify_all();
    ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
    completer_.join();
    flusher_.join();
  }

  void Submit(StorageRequest& request) override {
    auto operation = std::make_unique<Operation>(request, block_size_);
    switch (request.operation) {
      case StorageOperation::kRead:
      case StorageOperation::kWrite: break;
      case StorageOperation::kFlush: operation->step = Operation::Step::kFlush; break;
      case StorageOperation::kWriteZeroes: operation->step = Operation::Step::kWriteZeros; break;
      case StorageOperation::kDeallocate:
        // Not offered (FileEngineDeallocates), so the controller sends none; a hint either way.
        request.Complete(StorageResult::kOk);
        return;
    }
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      idle = outstanding_ == 0;
      ++outstanding_;
      waiting_.push_back(operation.release());
    }
    // With nothing in flight no completion would issue it: it goes now. Otherwise it goes at
    // Unplug or with the next completion, whichever comes first.
    if (idle) Unplug();
  }

  void Unplug() override {
    std::deque<Operation*> starting;
    {
      std::lock_guard lock(mutex_);
      starting.swap(waiting_);
    }
    for (Operation* operation : starting) Start(*operation);
  }

 private:
  PortEngine(const std::string& path, uint32_t block_size, bool write_through)
      : block_size_(block_size),
        cached_(OpenOverlapped(path, write_through)),
        through_(OpenOverlapped(path, true)),
        port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}

  // Whether both handles opened and are bound to the port.
  bool Ready() {
    return cached_.get() != nullptr && through_.get() != nullptr && port_.get() != nullptr &&
           ::CreateIoCompletionPort(cached_.get(), port_.get(), kFileKey, 0) != nullptr &&
           ::CreateIoCompletionPort(through_.get(), port_.get(), kFileKey, 0) != nullptr;
  }

  // Issues the operation's next piece; a piece Windows refuses at once ends the request here.
  void Start(Operation& operation) {
    if (operation.step == Operation::Step::kFlush) {
      {
        std::lock_guard lock(mutex_);
        flushes_.push_back(&operation);
      }
      flushes_waiting_.notify_one();
      return;
    }
    // A FUA write goes through the handle that writes through, and is durable when it completes.
    const HANDLE file = operation.transfer.write && operation.transfer.request->fua ? through_.get() : cached_.get();
    const bool zeros = operation.step == Operation::Step::kWriteZeros;
    const auto piece = static_cast<DWORD>(operation.transfer.Piece(zeros ? kZeroPiece : kMaxPiece));
    operation.overlapped = OVERLAPPED{};
    operation.overlapped.Offset = static_cast<DWORD>(operation.transfer.offset);
    operation.overlapped.OffsetHigh = static_cast<DWORD>(operation.transfer.offset >> 32);
    BOOL issued = FALSE;
    if (zeros) {
      issued = ::WriteFile(file, zeros_.data(), piece, nullptr, &operation.overlapped);
    } else if (operation.transfer.write) {
      issued = ::WriteFile(file, operation.transfer.data, piece, nullptr, &operation.overlapped);
    } else {
      issued = ::ReadFile(file, operation.transfer.data, piece, nullptr, &operation.overlapped);
    }
    // Done at once or pending, the completion comes through the port either way.
    if (issued || ::GetLastError() == ERROR_IO_PENDING) return;
    End(operation, ResultOf(::GetLastError(), operation.transfer.write));
  }

  void End(Operation& operation, StorageResult result) {
    std::unique_ptr<Operation> owned(&operation);
    owned->transfer.request->Complete(result);
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) idle_.notify_all();
  }

  // The completion thread: each finished piece moves its operation on, or ends its request.
  void Complete() {
    for (;;) {
      DWORD moved = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &moved, &key, &overlapped, INFINITE);
      if (key == kStopKey) return;
      if (overlapped == nullptr) continue;  // the port itself failed; nothing completed
      auto& operation = *reinterpret_cast<Operation*>(overlapped);
      if (!ok) {
        End(operation, ResultOf(::GetLastError(), operation.transfer.write));
        continue;
      }
      if (moved == 0) {
        End(operation, operation.transfer.Stalled());
        continue;
      }
      if (operation.transfer.Moved(moved)) {
        End(operation, StorageResult::kOk);
      } else {
        Start(operation);
      }
      Unplug();  // what was submitted since the last Unplug goes with this completion
    }
  }

  // The flush thread: FlushFileBuffers waits for the disk, so it runs apart from the completions.
  void Flush() {
    for (;;) {
      Operation* operation = nullptr;
      {
        std::unique_lock lock(mutex_);
        flushes_waiting_.wait(lock, [this] { return stopping_ || !flushes_.empty(); });
        if (flushes_.empty()) return;
        operation = flushes_.front();
        flushes_.pop_front();
      }
      const bool flushed = ::FlushFileBuffers(cached_.get()) != 0;
      End(*operation, flushed ? StorageResult::kOk : ResultOf(::GetLastError(), true));
    }
  }

  const uint64_t block_size_;
  const Handle cached_;   // every write but FUA ones, and reads
  const Handle through_;  // FUA writes, written through
  const Handle port_;
  const std::vector<uint8_t> zeros_ = std::vector<uint8_t>(kZeroPiece, 0);

  std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  std::condition_variable flushes_waiting_;
  std::deque<Operation*> waiting_;  // submitted, issued at the next Unplug
  std::deque<Operation*> flushes_;  // for the flush thread
  uint32_t outstanding_ = 0;        // submitted and not yet ended
  bool stopping_ = false;
  std::thread completer_;
  std::thread flusher_;
};

}  // namespace

std::unique_ptr<FileBackend::Engine> OpenFileEngine(const std::string& path, uint32_t block_size, bool write_through) {
  return PortEngine::Open(path, block_size, write_through);
}

bool FileEngineDeallocates() { return false; }

}  // namespace nvme
