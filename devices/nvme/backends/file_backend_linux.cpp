// FileBackend on Linux: io_uring through its system calls, one ring and one completion thread.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_engine.h"

namespace nvme {
namespace {

constexpr unsigned kRingEntries = 256;
// The user data of the no-op that wakes the completion thread to end it; no operation is at 0.
constexpr uint64_t kWakeTag = 0;

int RingSetup(unsigned entries, io_uring_params* params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, params));
}
int RingEnter(int ring, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, ring, to_submit, min_complete, flags, nullptr, 0));
}

// Owners of a descriptor and of a mapping.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class Mapping {
 public:
  Mapping(int fd, size_t size, off_t offset)
      : size_(size), data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset)) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (ok()) ::munmap(data_, size_);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  template <typename T>
  T* At(uint32_t offset) const {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(data_) + offset);
  }

 private:
  size_t size_;
  void* data_;
};

// Ring indexes the kernel reads or writes too.
uint32_t LoadAcquire(uint32_t* index) { return std::atomic_ref<uint32_t>(*index).load(std::memory_order_acquire); }
void StoreRelease(uint32_t* index, uint32_t value) {
  std::atomic_ref<uint32_t>(*index).store(value, std::memory_order_release);
}

// One request and its step: a zeroing falls back to a punched hole and then to writes of zeros, a
// FUA zeroing ends with a data sync.
struct Operation : FileTransfer {
  using FileTransfer::FileTransfer;
  enum class Step : uint8_t { kTransfer, kZeroRange, kPunchForZeroes, kWriteZeros, kDataSync, kDeallocate, kFlush };
  Step step = Step::kTransfer;
};

// The failure a system error becomes, for a request that reads or one that changes the file.
StorageResult ResultOf(int error, bool write) {
  switch (error) {
    case EIO: return write ? StorageResult::kWriteFault : StorageResult::kMediaError;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return StorageResult::kOutOfSpace;
    case EROFS:
    case EPERM: return StorageResult::kReadOnly;
    case EOPNOTSUPP: return StorageResult::kUnsupported;
    default: return StorageResult::kInternal;
  }
}

class UringEngine final : public FileBackend::Engine {
 public:
  static std::unique_ptr<UringEngine> Open(const std::string& path, uint32_t block_size, bool write_through) {
    auto engine = std::unique_ptr<UringEngine>(new UringEngine(path, block_size, write_through));
    if (!engine->Ready()) return nullptr;
    engine->completer_ = std::thread([raw = engine.get()] { raw->Complete(); });
    return engine;
  }

  ~UringEngine() override {
    Unplug();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0 && waiting_.empty(); });
    stopping_ = true;
    io_uring_sqe wake{};
    wake.opcode = IORING_OP_NOP;
    wake.user_data = kWakeTag;
    // The ring is empty, so the no-op has room; the completion thread ends when it sees it.
    if (Place(wake)) {
      SubmitPlacedLocked();
      lock.unlock();
      completer_.join();
    } else {
      lock.unlock();
      completer_.detach();  // unreachable with an empty ring; never leaves a joinable thread
    }
  }

  void Submit(StorageRequest& request) override {
    auto operation = std::make_unique<Operation>(request, block_size_);
    switch (request.operation) {
      case StorageOperation::kRead:
      case StorageOperation::kWrite: break;
      case StorageOperation::kFlush: operation->step = Operation::Step::kFlush; break;
      case StorageOperation::kWriteZeroes: operation->step = Operation::Step::kZeroRange; break;
      case StorageOperation::kDeallocate: operation->step = Operation::Step::kDeallocate; break;
    }
    std::lock_guard lock(mutex_);
    waiting_.push_back(operation.release());
    // With nothing in flight no completion would take it to the kernel: it goes now. Otherwise
    // it goes at Unplug or with the next completion, whichever comes first.
    if (in_flight_ == 0) PlaceWaitingLocked();
  }

  void Unplug() override {
    std::lock_guard lock(mutex_);
    PlaceWaitingLocked();
  }

 private:
  UringEngine(const std::string& path, uint32_t block_size, bool write_through)
      : block_size_(block_size),
        file_(::open(path.c_str(), O_RDWR | O_CLOEXEC | (write_through ? O_DSYNC : 0))),
        ring_(file_.get() >= 0 ? RingSetup(kRingEntries, &params_) : -1),
        rings_(ring_.get(), RingBytes(), IORING_OFF_SQ_RING),
        entries_(ring_.get(), params_.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES) {}

  // The submission and completion rings share one mapping (IORING_FEAT_SINGLE_MMAP, Linux 5.4).
  size_t RingBytes() const {
    const size_t submission = params_.sq_off.array + params_.sq_entries * sizeof(uint32_t);
    const size_t completion = params_.cq_off.cqes + params_.cq_entries * sizeof(io_uring_cqe);
    return submission > completion ? submission : completion;
  }
  bool Ready() const {
    return file_.get() >= 0 && ring_.get() >= 0 && (params_.features & IORING_FEAT_SINGLE_MMAP) != 0 && rings_.ok() &&
           entries_.ok();
  }
  // Fills an entry for the operation's next step.
  io_uring_sqe EntryFor(Operation& operation) const {
    io_uring_sqe entry{};
    entry.fd = file_.get();
    entry.user_data = reinterpret_cast<uint64_t>(&operation);
    entry.off = operation.offset;
    const bool fua = operation.request->fua;
    switch (operation.step) {
      case Operation::Step::kTransfer:
        entry.opcode = operation.write ? IORING_OP_WRITE : IORING_OP_READ;
        entry.addr = reinterpret_cast<uint64_t>(operation.data);
        entry.len = static_cast<uint32_t>(operation.Piece(kMaxPiece));
        if (operation.write && fua) entry.rw_flags = RWF_DSYNC;
        break;
      case Operation::Step::kWriteZeros:
        entry.opcode = IORING_OP_WRITE;
        entry.addr = reinterpret_cast<uint64_t>(zeros_.data());
        entry.len = static_cast<uint32_t>(operation.Piece(kZeroPiece));
        if (fua) entry.rw_flags = RWF_DSYNC;
        break;
      case Operation::Step::kZeroRange:
      case Operation::Step::kPunchForZeroes:
      case Operation::Step::kDeallocate:
        // fallocate: the mode in len, the length in addr.
        entry.opcode = IORING_OP_FALLOCATE;
        entry.addr = operation.left;
        entry.len = operation.step == Operation::Step::kZeroRange ? FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE
                                                                  : FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
        break;
      case Operation::Step::kDataSync:
      case Operation::Step::kFlush:
        entry.opcode = IORING_OP_FSYNC;
        entry.off = 0;
        entry.fsync_flags = IORING_FSYNC_DATASYNC;
        break;
    }
    return entry;
  }

  // Puts an entry in the submission ring; false when it is full.
  bool Place(const io_uring_sqe& entry) {
    uint32_t* head = rings_.At<uint32_t>(params_.sq_off.head);
    uint32_t* tail = rings_.At<uint32_t>(params_.sq_off.tail);
    const uint32_t mask = *rings_.At<uint32_t>(params_.sq_off.ring_mask);
    const uint32_t at = *tail;  // written by this side only, under mutex_
    if (at - LoadAcquire(head) >= params_.sq_entries) return false;
    const uint32_t slot = at & mask;
    entries_.At<io_uring_sqe>(0)[slot] = entry;
    rings_.At<uint32_t>(params_.sq_off.array)[slot] = slot;
    StoreRelease(tail, at + 1);
    ++placed_;
    return true;
  }

  void SubmitPlacedLocked() {
    while (placed_ > 0) {
      const int submitted = RingEnter(ring_.get(), placed_, 0, 0);
      if (submitted < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, EBUSY: the entries stay in the ring for the completion thread's next try
      }
      placed_ -= static_cast<unsigned>(submitted);
      if (submitted == 0) return;
    }
  }

  // Moves waiting operations into the ring while it has room and the completion ring cannot
  // overflow, then hands them to the kernel.
  void PlaceWaitingLocked() {
    while (!waiting_.empty() && in_flight_ < params_.cq_entries) {
      Operation& operation = *waiting_.front();
      if (!Place(EntryFor(operation))) break;
      waiting_.pop_front();
      ++in_flight_;
    }
    SubmitPlacedLocked();
  }

  // What an operation's step ended with becomes its next step, or its end.
  struct Outcome {
    bool done;
    StorageResult result;
  };
  Outcome Advance(Operation& operation, int result) const {
    using Step = Operation::Step;
    if (result == -EINTR || result == -EAGAIN) return {false, {}};
    if (result < 0) {
      const int error = -result;
      const bool unsupported = error == EOPNOTSUPP || error == EINVAL;
      if (operation.step == Step::kZeroRange && unsupported) {
        operation.step = Step::kPunchForZeroes;
        return {false, {}};
      }
      if (operation.step == Step::kPunchForZeroes && unsupported) {
        operation.step = Step::kWriteZeros;
        return {false, {}};
      }
      if (operation.step == Step::kDeallocate && unsupported) return {true, StorageResult::kOk};  // a hint
      return {true, ResultOf(error, operation.write)};
    }
    switch (operation.step) {
      case Step::kTransfer:
      case Step::kWriteZeros: {
        if (result == 0) return {true, operation.Stalled()};
        return {operation.Moved(static_cast<uint64_t>(result)), StorageResult::kOk};
      }
      case Step::kZeroRange:
      case Step::kPunchForZeroes:
        if (operation.request->fua) {
          operation.step = Step::kDataSync;
          return {false, {}};
        }
        return {true, StorageResult::kOk};
      case Step::kDataSync:
      case Step::kDeallocate:
      case Step::kFlush: return {true, StorageResult::kOk};
    }
    return {true, StorageResult::kInternal};
  }

  // The completion thread: waits for completions, advances their operations, ends the requests
  // that are done and gives the ring's room to waiting operations.
  void Complete() {
    io_uring_cqe* completions = rings_.At<io_uring_cqe>(params_.cq_off.cqes);
    uint32_t* head = rings_.At<uint32_t>(params_.cq_off.head);
    uint32_t* tail = rings_.At<uint32_t>(params_.cq_off.tail);
    const uint32_t mask = *rings_.At<uint32_t>(params_.cq_off.ring_mask);
    std::vector<std::pair<Operation*, StorageResult>> ended;
    for (bool woken = false; !woken;) {
      if (RingEnter(ring_.get(), 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR && errno != EAGAIN &&
          errno != EBUSY) {
        continue;  // nothing else can be done but to wait again
      }
      std::unique_lock lock(mutex_);
      uint32_t at = *head;
      const uint32_t end = LoadAcquire(tail);
      for (; at != end; ++at) {
        const io_uring_cqe completion = completions[at & mask];
        if (completion.user_data == kWakeTag) {
          woken = true;
          continue;
        }
        auto* operation = reinterpret_cast<Operation*>(completion.user_data);
        --in_flight_;
        const Outcome outcome = Advance(*operation, completion.res);
        if (outcome.done) {
          ended.emplace_back(operation, outcome.result);
        } else {
          waiting_.push_front(operation);  // its next step goes first
        }
      }
      StoreRelease(head, at);
      PlaceWaitingLocked();
      const bool idle = in_flight_ == 0 && waiting_.empty();
      lock.unlock();
      // Outside the lock: the controller may submit again from inside the completion.
      for (auto& [operation, result] : ended) {
        std::unique_ptr<Operation> owned(operation);
        owned->request->Complete(result);
      }
      ended.clear();
      if (idle) idle_.notify_all();
    }
  }

  const uint64_t block_size_;
  const Descriptor file_;
  io_uring_params params_{};
  const Descriptor ring_;
  const Mapping rings_;
  const Mapping entries_;
  const std::vector<uint8_t> zeros_ = std::vector<uint8_t>(kZeroPiece, 0);

  std::mutex mutex_;  // guards the submission ring, the counts and waiting_
  std::condition_variable idle_;
  std::deque<Operation*> waiting_;  // not yet in the ring, in the order they go
  uint32_t in_flight_ = 0;          // in the kernel's hands, at most the completion ring's entries
  unsigned placed_ = 0;             // in the submission ring, not yet entered
  bool stopping_ = false;
  std::thread completer_;
};

}  // namespace

std::unique_ptr<FileBackend::Engine> OpenFileEngine(const std::string& path, uint32_t block_size, bool write_through) {
  return UringEngine::Open(path, block_size, write_through);
}

bool FileEngineDeallocates() { return true; }

}  // namespace nvme
