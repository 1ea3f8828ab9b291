// Controller: registers, enabling and resetting, doorbells, the processing loop and interrupts.
#include "controller.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

#include "registers.h"

namespace nvme {
namespace {

// Asynchronous event of type "error status", with the log page that clears it.
constexpr uint32_t kErrorEvent = async_event::kError | log_page::kErrorInformation << 16;
constexpr uint8_t kInvalidDoorbellRegister = 0x00;
constexpr uint8_t kInvalidDoorbellValue = 0x01;

// A doorbell value left in a mailbox since the last look, taken out of it; none when nothing was
// written. A load first: most mailboxes hold nothing new, and a load leaves the line shared.
std::optional<uint32_t> TakeWritten(std::atomic<uint64_t>& mailbox, uint64_t written_bit) {
  if ((mailbox.load() & written_bit) == 0) return std::nullopt;
  const uint64_t written = mailbox.exchange(0, std::memory_order_acquire);
  if ((written & written_bit) == 0) return std::nullopt;
  return static_cast<uint32_t>(written);
}

uint64_t Capabilities(const ControllerConfig& config) {
  return (config.max_queue_entries - 1u) | reg::kCapCqr | uint64_t{20} << reg::kCapTimeoutShift | reg::kCapCssNvm |
         uint64_t{0} << reg::kCapMpsMinShift | uint64_t{0} << reg::kCapMpsMaxShift;
}

// The storage's size as the namespace serves it: none for a block size without an LBA format or
// a byte count past 64 bits.
uint64_t ServedBlocks(const StorageProperties& properties) {
  const bool offered = properties.block_size == 512 || properties.block_size == 4096;
  if (!offered || properties.block_count > std::numeric_limits<uint64_t>::max() / properties.block_size) return 0;
  return properties.block_count;
}

}  // namespace

Controller::Controller(AsyncStorageBackend& storage, GuestMemory& memory, InterruptLine& interrupts, Clock& clock,
                       ControllerConfig config, std::function<void()> completion_arrived)
    : storage_(storage),
      properties_(storage.properties()),
      bytes_(storage.bytes()),
      memory_(memory),
      interrupts_(interrupts),
      clock_(clock),
      config_(std::move(config)),
      block_size_(properties_.block_size),
      block_count_(ServedBlocks(properties_)),
      capabilities_(Capabilities(config_)),
      completion_arrived_(std::move(completion_arrived)),
      doorbells_(config_.io_queue_pairs + 1u),
      submission_queues_(config_.io_queue_pairs + 1u),
      completion_queues_(config_.io_queue_pairs + 1u),
      shadow_values_(2 * (config_.io_queue_pairs + 1u)) {
  ResetStateLocked();
}

Controller::~Controller() {
  std::lock_guard lock(mutex_);
  AbandonCommandsLocked(std::nullopt);
}

bool Controller::ready() const { return (csts_ & reg::kCstsReady) != 0 && (csts_ & reg::kCstsFatal) == 0; }

// ---- Registers ----

uint64_t Controller::ReadRegister(uint64_t offset, uint32_t size) {
  if (size == 0 || size > 8 || offset >= reg::kBarSize || reg::kBarSize - offset < size) return 0;
  std::lock_guard lock(mutex_);
  FoldShutdownLocked();
  uint64_t value = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const uint64_t byte_offset = offset + i;
    const uint32_t dword = ReadDwordLocked(byte_offset & ~uint64_t{3});
    value |= uint64_t{(dword >> 8 * (byte_offset & 3)) & 0xFF} << 8 * i;
  }
  return value;
}

uint32_t Controller::ReadDwordLocked(uint64_t offset) const {
  switch (offset) {
    case reg::kCap: return static_cast<uint32_t>(capabilities_);
    case reg::kCap + 4: return static_cast<uint32_t>(capabilities_ >> 32);
    case reg::kVs: return reg::kVersion;
    case reg::kIntms:
    case reg::kIntmc: return intms_;
    case reg::kCc: return cc_;
    case reg::kCsts: return csts_;
    case reg::kAqa: return aqa_;
    case reg::kAsq: return static_cast<uint32_t>(asq_);
    case reg::kAsq + 4: return static_cast<uint32_t>(asq_ >> 32);
    case reg::kAcq: return static_cast<uint32_t>(acq_);
    case reg::kAcq + 4: return static_cast<uint32_t>(acq_ >> 32);
    default: return 0;  // reserved registers and the doorbells, which are write-only
  }
}

bool Controller::WriteRegister(uint64_t offset, uint32_t size, uint64_t value) {
  if ((size != 4 && size != 8) || offset % size != 0 || offset >= reg::kBarSize) return false;
  if (offset >= reg::kDoorbells) {
    // An aligned qword lies wholly among the doorbells: a queue's tail and head together.
    bool rang = PostDoorbell(offset, static_cast<uint32_t>(value));
    if (size == 8) rang |= PostDoorbell(offset + 4, static_cast<uint32_t>(value >> 32));
    return rang;
  }
  VectorSet raise = 0;
  {
    std::lock_guard lock(mutex_);
    WriteDwordLocked(offset, static_cast<uint32_t>(value), raise);
    if (size == 8) WriteDwordLocked(offset + 4, static_cast<uint32_t>(value >> 32), raise);
  }
  Raise(raise);
  return false;
}

void Controller::WriteDwordLocked(uint64_t offset, uint32_t value, VectorSet& raise) {
  switch (offset) {
    case reg::kIntms: intms_ |= value; return;
    case reg::kIntmc: {
      const VectorSet unmasked = intms_ & value;
      intms_ &= ~value;
      // A vector that fell due while masked goes out now if its queues still hold entries; for
      // those queues it is a raise like any other, answered once the guest consumes.
      for (auto& cq : completion_queues_) {
        if (cq && cq->interrupts_enabled && cq->vector < 32 && cq->HasUnconsumed()) {
          const VectorSet bit = unmasked & pending_vectors_ & (1u << cq->vector);
          raise |= bit;
          if (bit != 0) cq->interrupt_unanswered = true;
        }
      }
      pending_vectors_ &= ~unmasked;
      return;
    }
    case reg::kCc: WriteConfigurationLocked(value); return;
    case reg::kAqa: aqa_ = value & reg::kAqaWritable; return;
    // The queue bases are page aligned: the low 12 bits are reserved.
    case reg::kAsq: asq_ = (asq_ & ~uint64_t{0xFFFFFFFF}) | (value & ~uint32_t{0xFFF}); return;
    case reg::kAsq + 4: asq_ = (asq_ & 0xFFFFFFFF) | uint64_t{value} << 32; return;
    case reg::kAcq: acq_ = (acq_ & ~uint64_t{0xFFFFFFFF}) | (value & ~uint32_t{0xFFF}); return;
    case reg::kAcq + 4: acq_ = (acq_ & 0xFFFFFFFF) | uint64_t{value} << 32; return;
    default: return;  // read-only and reserved registers
  }
}

void Controller::WriteConfigurationLocked(uint32_t value) {
  const uint32_t previous = cc_;
  cc_ = value & reg::kCcWritable;
  const bool was_enabled = (previous & reg::kCcEnable) != 0;
  const bool enabled = (cc_ & reg::kCcEnable) != 0;
  if (!was_enabled && enabled) EnableLocked();
  if (was_enabled && !enabled) {
    // Controller reset: queues and outstanding requests go (once the storage has ended those
    // out), the admin queue registers stay.
    ClearQueuesLocked();
    csts_ = 0;
    return;
  }
  const uint32_t shutdown = reg::Field(cc_, reg::kCcShnShift, 3);
  const uint32_t previous_shutdown = reg::Field(previous, reg::kCcShnShift, 3);
  if (enabled && shutdown != 0 && previous_shutdown == 0) {
    // Shutdown processing occurring: the commands in flight end, then the storage flushes the
    // writes they and those before them made; AdvanceShutdownLocked then reports it complete.
    csts_ = (csts_ & ~reg::kCstsShstMask) | 1u << reg::kCstsShstShift;
    shutdown_pending_ = true;
    AdvanceShutdownLocked();
    FoldShutdownLocked();
  } else if (shutdown == 0 && previous_shutdown != 0) {
    csts_ &= ~reg::kCstsShstMask;
    shutdown_pending_ = false;
  }
}

void Controller::EnableLocked() {
  const uint32_t sq_size = reg::Field(aqa_, 0, 0xFFF) + 1;
  const uint32_t cq_size = reg::Field(aqa_, 16, 0xFFF) + 1;
  // A configuration outside what CAP offers leaves the controller not ready; the host sees
  // CSTS.RDY stay 0 until its timeout. The admin queues may have 2 to 4096 entries, all that
  // AQA's 12-bit fields hold: CAP.MQES bounds only the I/O queues the host creates.
  if (reg::Field(cc_, reg::kCcCssShift, 7) != 0 || reg::Field(cc_, reg::kCcMpsShift, 0xF) != 0 ||
      reg::Field(cc_, reg::kCcAmsShift, 7) != 0 || sq_size < 2 || cq_size < 2) {
    return;
  }
  completion_queues_[0].emplace(memory_, 0, acq_, cq_size, true, 0);
  submission_queues_[0].emplace(memory_, 0, 0, asq_, sq_size);
  completion_queues_[0]->submission_queues = 1;
  ClearDoorbellsLocked();  // what was rung while disabled is not work
  csts_ = reg::kCstsReady;
}

void Controller::ClearQueuesLocked() {
  AbandonCommandsLocked(std::nullopt);
  shutdown_pending_ = false;
  for (auto& sq : submission_queues_) sq.reset();
  for (auto& cq : completion_queues_) cq.reset();
  ClearDoorbellsLocked();
  shadow_.reset();  // a driver configures its doorbell buffer again after every reset
  pending_vectors_ = 0;
  held_interrupt_due_.reset();
  held_event_requests_.clear();
  pending_events_.clear();
  masked_events_ = 0;
  // Features return to their defaults with every controller reset.
  arbitration_ = 0;
  power_management_ = 0;
  error_recovery_time_limit_ = 0;
  volatile_write_cache_ = 1;
  allocated_queue_pairs_ = config_.io_queue_pairs;
  interrupt_coalescing_ = 0;
  coalescing_disabled_ = 0;
  write_atomicity_normal_ = 0;
  async_event_configuration_ = 0;
  temperature_thresholds_[0] = kWarningTemperature;
  temperature_thresholds_[1] = 0;
  intms_ = 0;
}

void Controller::ResetStateLocked() {
  ClearQueuesLocked();
  cc_ = 0;
  csts_ = 0;
  aqa_ = 0;
  asq_ = 0;
  acq_ = 0;
}

uint32_t Controller::shutdowns() const {
  std::lock_guard lock(mutex_);
  const_cast<Controller*>(this)->FoldShutdownLocked();
  return shutdowns_;
}

uint32_t Controller::commands_in_flight() const {
  std::lock_guard lock(mutex_);
  return busy_slots_;
}

void Controller::Reset() {
  std::lock_guard lock(mutex_);
  ResetStateLocked();
}

// ---- Doorbells ----

// A doorbell write is kept for the worker as it is; whether its queue exists and its value fits
// is decided when the worker takes it, under the lock, as for any other value the guest wrote.
bool Controller::PostDoorbell(uint64_t offset, uint32_t value) {
  const uint64_t index = (offset - reg::kDoorbells) / 4;
  const uint64_t queue_id = index / 2;
  if (queue_id >= doorbells_.size()) {
    std::lock_guard lock(mutex_);
    if (ready()) ReportErrorEventLocked(kInvalidDoorbellRegister);
    return true;
  }
  DoorbellMailbox& mailbox = doorbells_[queue_id];
  (index % 2 == 0 ? mailbox.submission_tail : mailbox.completion_head).store(kDoorbellWritten | value);
  return true;
}

void Controller::ClearDoorbellsLocked() {
  for (DoorbellMailbox& mailbox : doorbells_) {
    mailbox.submission_tail.store(0);
    mailbox.completion_head.store(0);
  }
}

void Controller::TakeDoorbellsLocked() {
  for (size_t id = 0; id < doorbells_.size(); ++id) {
    DoorbellMailbox& mailbox = doorbells_[id];
    const auto queue_id = static_cast<uint16_t>(id);
    if (const auto tail = TakeWritten(mailbox.submission_tail, kDoorbellWritten)) {
      SetSubmissionTailLocked(queue_id, *tail);
    }
    if (const auto head = TakeWritten(mailbox.completion_head, kDoorbellWritten)) {
      SetCompletionHeadLocked(queue_id, *head);
    }
  }
}

void Controller::SetSubmissionTailLocked(uint16_t queue_id, uint32_t value) {
  auto& sq = submission_queues_[queue_id];
  if (!sq) return ReportErrorEventLocked(kInvalidDoorbellRegister);
  if (value >= sq->entries) return ReportErrorEventLocked(kInvalidDoorbellValue);
  sq->tail = value;
}

void Controller::SetCompletionHeadLocked(uint16_t queue_id, uint32_t value) {
  auto& cq = completion_queues_[queue_id];
  if (!cq) return ReportErrorEventLocked(kInvalidDoorbellRegister);
  if (!cq->AcceptsHead(value)) return ReportErrorEventLocked(kInvalidDoorbellValue);
  cq->MoveHead(value);
}

// ---- Processing ----

bool Controller::ProcessQueues() {
  VectorSet raise = 0;
  bool ran = false;
  {
    std::lock_guard lock(mutex_);
    if (ready()) {
      TakeDoorbellsLocked();
      ReadShadowDoorbellsLocked();
    }
    // Commands the storage ended since the last pass complete first, in the order they ended.
    if (ready()) DrainFinishedLocked();
    // One command from each queue in turn (round robin), until no queue can go on. A command
    // the storage ends at once (in memory, or a backend that finishes inline) completes before
    // the next is fetched.
    for (bool progressed = true; progressed && ready();) {
      progressed = false;
      const bool io_may_fetch = IoQueuesMayFetchLocked();
      for (auto& sq : submission_queues_) {
        if (sq && !sq->Empty() && completion_queues_[sq->cq_id]->HasRoom() && (sq->id == 0 || io_may_fetch)) {
          progressed |= RunOneLocked(*sq);
          if (any_finished_.load(std::memory_order_acquire) && ready()) DrainFinishedLocked();
        }
        if (!ready()) break;
      }
      ran |= progressed;
    }
    // The requests of this pass go to the storage. Those that end inside Unplug are posted now,
    // and their commands' next requests (the flush after a FUA write, a deallocation's next
    // range) are new submissions, which need an Unplug of their own: a backend may hold them
    // until then, and nothing else may come to send them (a reset or a stop waits for them).
    while (submitted_) {
      submitted_ = false;
      storage_.Unplug();
      if (ready()) DrainFinishedLocked();
    }
    AdvanceShutdownLocked();
    FoldShutdownLocked();
    if (ready()) DeliverEventsLocked();
    CollectInterruptsLocked(raise);
  }
  Raise(raise);
  return ran;
}

bool Controller::RunOneLocked(SubmissionQueue& sq) {
  SubmissionEntry entry{};
  if (!sq.Fetch(entry)) return Fail();
  const uint16_t sq_id = sq.id;
  const uint16_t cq_id = sq.cq_id;
  // The completion's slot is promised now, so a command in flight always has one to post to.
  ++completion_queues_[cq_id]->reserved;
  running_sq_ = sq_id;
  running_cq_ = cq_id;
  // An admin command may create or delete other queues, never the admin pair: sq is not used
  // after this, the admin completion queue always is there.
  const Outcome outcome = sq_id == 0 ? ExecuteAdminLocked(entry) : ExecuteIoLocked(entry);
  if (outcome.in_flight) return true;
  if (outcome.held) {
    --completion_queues_[cq_id]->reserved;  // an event's completion takes a free slot when it comes
    return true;
  }
  PostCompletionLocked(sq_id, cq_id, entry, outcome);
  return ready();
}

void Controller::PostCompletionLocked(uint16_t sq_id, uint16_t cq_id, const SubmissionEntry& entry, Outcome outcome,
                                      std::optional<uint64_t> lba) {
  CompletionQueue& cq = *completion_queues_[cq_id];
  --cq.reserved;
  if (outcome.status != Status::kSuccess) RecordErrorLocked(sq_id, entry, EncodeStatus(outcome.status, cq.phase), lba);
  CompletionEntry completion{};
  completion.result = outcome.result;
  // The head as it is now: every entry before it has been fetched.
  const auto& sq = submission_queues_[sq_id];
  completion.sq_head = static_cast<uint16_t>(sq ? sq->head : 0);
  completion.sq_id = sq_id;
  completion.command_id = entry.command_id;
  completion.status = EncodeStatus(outcome.status, false);
  if (!cq.Post(completion)) Fail();
}

// An entry that cannot be fetched or posted cannot be reported in any completion queue: the
// controller declares a fatal status and stops until the host resets it.
bool Controller::Fail() {
  csts_ |= reg::kCstsFatal;
  return false;
}

void Controller::ReportErrorEventLocked(uint8_t info) { QueueEventLocked(kErrorEvent | uint32_t{info} << 8); }

void Controller::QueueEventLocked(uint32_t event) {
  const uint32_t type = EventBit(event);
  if ((masked_events_ & type) != 0) return;  // one report until the log is read
  for (const uint32_t pending : pending_events_) {
    if (EventBit(pending) == type) return;
  }
  pending_events_.push_back(event);
}

void Controller::DeliverEventsLocked() {
  CompletionQueue& admin = *completion_queues_[0];
  while (!pending_events_.empty() && !held_event_requests_.empty() && admin.HasRoom()) {
    CompletionEntry completion{};
    completion.result = pending_events_.front();
    completion.sq_head = static_cast<uint16_t>(submission_queues_[0]->head);
    completion.command_id = held_event_requests_.front();
    completion.status = EncodeStatus(Status::kSuccess, false);
    if (!admin.Post(completion)) {
      Fail();
      return;
    }
    masked_events_ |= EventBit(pending_events_.front());
    pending_events_.pop_front();
    held_event_requests_.pop_front();
  }
}

// A queue's interrupt stays unanswered until the guest consumes an entry (its head moves): its
// handler, which reads entries until it meets one of the old phase, has not run yet and will find
// the entries posted meanwhile, so they raise nothing more. Once the guest consumed, entries still
// unconsumed raise the vector again (the handler may have read past them before they were posted,
// or consumed them in another queue's handler on a shared vector), unless the guest's coalescing
// settings hold them back a while longer.
void Controller::CollectInterruptsLocked(VectorSet& raise) {
  held_interrupt_due_.reset();
  std::optional<uint64_t> now;  // read once, and only when coalescing weighs a queue
  for (auto& cq : completion_queues_) {
    if (!cq || !cq->needs_interrupt) continue;
    if (!cq->interrupts_enabled || cq->vector >= 32 || !cq->HasUnconsumed()) {
      cq->Announced();
      continue;
    }
    if (interrupt_coalescing_ != 0 && !now) now = clock_.Microseconds();
    if (now && !cq->unannounced_since) cq->unannounced_since = *now;
    if (cq->interrupt_unanswered) continue;
    if (now && CoalescingHoldsLocked(*cq, *now)) continue;
    cq->Announced();
    const VectorSet bit = 1u << cq->vector;
    if ((intms_ & bit) != 0) {
      pending_vectors_ |= bit;
    } else {
      raise |= bit;
      cq->interrupt_unanswered = true;
    }
  }
}

// Interrupt Coalescing: an I/O queue's interrupt waits until the Aggregation Threshold's entries
// (a 0's based count) have been posted since the last, or the Aggregation Time (in 100 us) has
// passed since the first of them was seen, whichever comes first. Either field at zero turns it
// off. The admin queue, a vector whose coalescing the guest disabled (Interrupt Vector
// Configuration), an entry reporting an error and a queue left full interrupt at once. Entries
// are counted per completion queue, not per vector: queues sharing a vector each wait for a
// threshold of their own, at most the Aggregation Time (Linux gives each I/O queue a vector of
// its own, or one vector to everything, where the admin queue is the only other).
bool Controller::CoalescingHoldsLocked(CompletionQueue& cq, uint64_t now) {
  const uint32_t threshold = (interrupt_coalescing_ & 0xFF) + 1;
  const uint64_t delay = uint64_t{(interrupt_coalescing_ >> 8) & 0xFF} * 100;
  if (cq.id == 0 || threshold == 1 || delay == 0 || (coalescing_disabled_ & (1u << cq.vector)) != 0 ||
      cq.error_unannounced || cq.unannounced >= threshold || cq.Full()) {
    return false;
  }
  const uint64_t due = *cq.unannounced_since + delay;
  if (now >= due) return false;
  if (!held_interrupt_due_ || due < *held_interrupt_due_) held_interrupt_due_ = due;
  return true;
}

std::optional<uint64_t> Controller::HeldInterruptDue() const {
  std::lock_guard lock(mutex_);
  return held_interrupt_due_;
}

void Controller::Raise(VectorSet vectors) {
  for (uint16_t vector = 0; vectors != 0; ++vector, vectors >>= 1) {
    if ((vectors & 1) != 0) interrupts_.Signal(vector);
  }
}

void Controller::RecordErrorLocked(uint16_t sq_id, const SubmissionEntry& entry, uint16_t completion_status,
                                   std::optional<uint64_t> lba) {
  // An error information entry: count, queue, command, status; the newest first in the log.
  // Bytes 12-13 have the completion's layout: the status field in bits 15:1 above the phase tag
  // the completion carries, so the halfword goes in as posted.
  std::array<uint8_t, 64> record{};
  ++error_count_;
  std::memcpy(record.data(), &error_count_, 8);
  std::memcpy(record.data() + 8, &sq_id, 2);
  std::memcpy(record.data() + 10, &entry.command_id, 2);
  std::memcpy(record.data() + 12, &completion_status, 2);
  if (lba) std::memcpy(record.data() + 16, &*lba, 8);
  std::memcpy(record.data() + 24, &entry.nsid, 4);
  for (size_t i = error_log_.size() - 1; i > 0; --i) error_log_[i] = error_log_[i - 1];
  error_log_[0] = record;
}

}  // namespace nvme
