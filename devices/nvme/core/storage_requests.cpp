// Controller: commands in flight at the storage, from their slot and request to their completion.
#include <algorithm>
#include <cstring>

#include "controller.h"
#include "registers.h"

namespace nvme {
namespace {

// The NVMe status that fits a storage failure's kind.
Status StatusOf(StorageResult result) {
  switch (result) {
    case StorageResult::kOk: return Status::kSuccess;
    case StorageResult::kMediaError: return Status::kUnrecoveredReadError;
    case StorageResult::kWriteFault: return Status::kWriteFault;
    case StorageResult::kOutOfSpace: return Status::kCapacityExceeded;
    case StorageResult::kReadOnly: return Status::kNamespaceWriteProtected;
    case StorageResult::kUnsupported: return Status::kInvalidOpcode;
    case StorageResult::kInternal: break;
  }
  return Status::kInternalError;  // and any number a backend made up
}

constexpr uint64_t StartingBlock(const SubmissionEntry& entry) { return uint64_t{entry.cdw11} << 32 | entry.cdw10; }
constexpr uint32_t BlockCount(const SubmissionEntry& entry) { return (entry.cdw12 & 0xFFFF) + 1; }

}  // namespace

// On the backend's thread: only completion_mutex_, never mutex_, so a backend may end a request
// inside Submit (the controller holds mutex_ there) or from a thread of its own. Everything is
// done under it, the wake-ups too: a reset waiting for the last request may destroy the
// controller (and the device around it) as soon as it gets the lock.
void Controller::StorageRequestCompleted(StorageRequest& request, StorageResult result) noexcept {
  std::lock_guard lock(completion_mutex_);
  --requests_out_;
  if (&request == &shutdown_slot_.request) {
    shutdown_flushed_.store(true);
  } else {
    auto* const slot = reinterpret_cast<CommandSlot*>(static_cast<uintptr_t>(request.tag));
    slot->result = result;
    finished_.push_back(slot);
    any_finished_.store(true, std::memory_order_release);
  }
  requests_ended_.notify_all();
  if (completion_arrived_) completion_arrived_();
}

CommandSlot& Controller::TakeSlotLocked(const SubmissionEntry& entry) {
  if (free_slots_.empty()) {
    slots_.push_back(std::make_unique<CommandSlot>());
    free_slots_.push_back(slots_.back().get());
  }
  CommandSlot& slot = *free_slots_.back();
  free_slots_.pop_back();
  slot.busy = true;
  slot.sq_id = running_sq_;
  slot.cq_id = running_cq_;
  slot.entry = entry;
  ++busy_slots_;
  return slot;
}

void Controller::ReleaseSlotLocked(CommandSlot& slot) {
  buffered_bytes_ -= slot.buffer.size();
  slot.buffer.clear();
  // Buffers are kept for the next commands, up to what commands in flight may hold at once.
  if (buffer_capacity_ > kMaxBufferedBytes) {
    buffer_capacity_ -= slot.buffer.capacity();
    std::vector<uint8_t>().swap(slot.buffer);
  }
  slot.request = StorageRequest{};
  slot.result = StorageResult::kOk;
  slot.step = CommandSlot::Step::kData;
  slot.flush_after = false;
  slot.abandoned = false;
  slot.busy = false;
  slot.segments.clear();
  slot.ranges.clear();
  slot.next_range = 0;
  --busy_slots_;
  free_slots_.push_back(&slot);
}

void Controller::SubmitLocked(CommandSlot& slot) {
  {
    std::lock_guard lock(completion_mutex_);
    ++requests_out_;
  }
  slot.request.completion = this;
  slot.request.tag = reinterpret_cast<uintptr_t>(&slot);
  submitted_ = true;
  storage_.Submit(slot.request);
}

Controller::Outcome Controller::StartLocked(CommandSlot& slot, StorageOperation operation, bool durable) {
  slot.request.operation = operation;
  if (durable) {
    // The backend makes the data durable itself, or a flush follows before the completion.
    if (properties_.honours_fua) {
      slot.request.fua = true;
    } else {
      slot.flush_after = true;
    }
  }
  SubmitLocked(slot);
  Outcome outcome;
  outcome.in_flight = true;
  return outcome;
}

void Controller::DrainFinishedLocked() {
  finishing_.clear();
  {
    std::lock_guard lock(completion_mutex_);
    finishing_.swap(finished_);
    any_finished_.store(false, std::memory_order_relaxed);
  }
  for (CommandSlot* slot : finishing_) FinishLocked(*slot);
  finishing_.clear();
}

void Controller::FinishLocked(CommandSlot& slot) {
  if (slot.abandoned) return ReleaseSlotLocked(slot);
  const StorageResult result = slot.result;
  if (result == StorageResult::kOk) {
    // The command's next request, if it has one.
    if (slot.step == CommandSlot::Step::kDeallocate && ++slot.next_range < slot.ranges.size()) {
      slot.request.first_block = slot.ranges[slot.next_range].first;
      slot.request.block_count = slot.ranges[slot.next_range].blocks;
      return SubmitLocked(slot);
    }
    if (slot.step == CommandSlot::Step::kData && slot.flush_after) {
      slot.step = CommandSlot::Step::kFlushAfter;
      slot.request.operation = StorageOperation::kFlush;
      slot.request.first_block = 0;
      slot.request.block_count = 0;
      slot.request.data = {};
      slot.request.fua = false;
      return SubmitLocked(slot);
    }
  }
  Status status = StatusOf(result);
  const SubmissionEntry& entry = slot.entry;
  const bool buffered_read = entry.opcode == io::kRead;  // reads in memory never get a slot
  const bool buffered_write = entry.opcode == io::kWrite && bytes_ == nullptr;
  if (status == Status::kSuccess && buffered_read) status = CopyToGuest(memory_, slot.segments, slot.buffer.data());
  if (status == Status::kSuccess && (buffered_read || buffered_write)) {
    (buffered_read ? blocks_read_ : blocks_written_) += BlockCount(entry);
    ++(buffered_read ? read_commands_ : write_commands_);
  }
  std::optional<uint64_t> lba;
  if (result != StorageResult::kOk && entry.opcode != io::kFlush) {
    lba = slot.step == CommandSlot::Step::kDeallocate ? slot.ranges[slot.next_range].first : StartingBlock(entry);
  }
  Outcome outcome;
  outcome.status = status;
  PostCompletionLocked(slot.sq_id, slot.cq_id, entry, outcome, lba);
  ReleaseSlotLocked(slot);
}

void Controller::AbandonCommandsLocked(std::optional<uint16_t> sq_id) {
  for (const auto& owned : slots_) {
    CommandSlot& slot = *owned;
    if (!slot.busy || slot.abandoned || (sq_id && slot.sq_id != *sq_id)) continue;
    slot.abandoned = true;
    if (auto& cq = completion_queues_[slot.cq_id]) --cq->reserved;
  }
  if (sq_id) return;  // their ends are dropped as they come
  // Every request out uses a slot's buffers (or the shutdown's request): wait for them all.
  std::unique_lock lock(completion_mutex_);
  requests_ended_.wait(lock, [this] { return requests_out_ == 0; });
  finishing_.clear();
  finishing_.swap(finished_);
  any_finished_.store(false);
  shutdown_flushed_.store(false);
  lock.unlock();
  for (CommandSlot* slot : finishing_) ReleaseSlotLocked(*slot);
  finishing_.clear();
  shutdown_flush_out_ = false;
}

bool Controller::IoQueuesMayFetchLocked() const { return buffered_bytes_ + kMaxTransferBytes <= kMaxBufferedBytes; }

void Controller::AdvanceShutdownLocked() {
  if (!shutdown_pending_ || shutdown_flush_out_ || busy_slots_ != 0) return;
  shutdown_pending_ = false;
  if (!properties_.volatile_write_cache) {
    csts_ = (csts_ & ~reg::kCstsShstMask) | reg::kCstsShutdownComplete;
    ++shutdowns_;
    return;
  }
  shutdown_flush_out_ = true;
  shutdown_slot_.request = StorageRequest{};
  shutdown_slot_.request.operation = StorageOperation::kFlush;
  SubmitLocked(shutdown_slot_);
  submitted_ = false;
  storage_.Unplug();
}

void Controller::FoldShutdownLocked() {
  // A load first: every pass asks, and a shutdown's flush ends once.
  if (!shutdown_flushed_.load() || !shutdown_flushed_.exchange(false)) return;
  shutdown_flush_out_ = false;
  csts_ = (csts_ & ~reg::kCstsShstMask) | reg::kCstsShutdownComplete;
  ++shutdowns_;
}

}  // namespace nvme
