// Controller: the NVMe controller's register file, queues and command set, behind guest_port.h.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libostrel/nvme/async_storage_backend.h>
#include <libostrel/nvme/device_options.h>

#include "command_slot.h"
#include "commands.h"
#include "guest_port.h"
#include "prp.h"
#include "queues.h"

namespace nvme {

// One controller with one namespace, the storage's blocks (512 or 4096 bytes each: its one LBA
// format). Storage of another block size, or of more bytes than 64 bits count, gives a
// namespace of no blocks; the device refuses such storage before it gets here.
//
// Threads: every member takes mutex_, so register accesses (the guest's vCPU threads) and
// ProcessQueues (the binding's worker) may run at once; doorbell writes alone do not, they leave
// their value in a mailbox that ProcessQueues takes and checks, so a guest ringing never waits
// for a pass in progress. Interrupts are signalled after mutex_ is released, so an InterruptLine
// may take locks of its own.
//
// Commands in flight: an I/O command that needs the storage becomes a request to the backend
// and stays in flight (its completion queue slot reserved at fetch, its data in a buffer of its
// own) until the backend ends it, from any thread; the end is queued under completion_mutex_
// alone, `completion_arrived` is called, and the next ProcessQueues posts its completion. So
// the guest's queues keep as many commands in flight as they hold (up to kMaxBufferedBytes of
// data), and completions are posted in the order the storage finishes them. A reset, a queue's
// deletion or the controller's destruction abandons the commands of the queues it removes: their
// completions are never posted, and a reset or destruction waits for the backend to end every
// request out before it returns, since the requests use the controller's buffers.
class Controller : private StorageCompletion {
 public:
  static constexpr unsigned kMaxTransferLog2 = 7;  // 2^7 pages: 512 KiB per command
  static constexpr uint32_t kMaxTransferBytes = (1u << kMaxTransferLog2) * kPageSize;
  static constexpr uint32_t kAsyncEventLimit = 4;  // outstanding Asynchronous Event Requests
  static constexpr uint32_t kErrorLogEntries = 4;
  // Data held in buffers for commands in flight, at most: past it the I/O queues are not read
  // until commands end, so a guest's deep queues of large transfers cost bounded memory.
  static constexpr uint64_t kMaxBufferedBytes = uint64_t{64} << 20;
  // Temperatures in kelvin: the composite temperature the health log reports (it never changes),
  // and the warning and critical thresholds Identify reports, the warning one also the default
  // over-temperature threshold.
  static constexpr uint16_t kCompositeTemperature = 313;
  static constexpr uint16_t kWarningTemperature = 343;
  static constexpr uint16_t kCriticalTemperature = 373;

  // `completion_arrived` is called (from the backend's thread) whenever a request ends, so the
  // caller runs ProcessQueues to post its completion; it must not call into the controller, and
  // runs under a lock of the controller's (it may take locks of its own that are never held
  // while calling the controller).
  Controller(AsyncStorageBackend& storage, GuestMemory& memory, InterruptLine& interrupts, Clock& clock,
             ControllerConfig config = {}, std::function<void()> completion_arrived = {});
  // Waits for the requests still out.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // A guest register access at a BAR 0 offset. Reads of any width assemble the bytes; writes
  // take effect only as aligned dwords or qwords. Write answers true when it rang a doorbell,
  // whose value ProcessQueues takes, checks and acts on.
  uint64_t ReadRegister(uint64_t offset, uint32_t size);
  bool WriteRegister(uint64_t offset, uint32_t size, uint64_t value);

  // Runs every command the guest has submitted and the completion queues have room for, then
  // raises the interrupts due. Answers whether it ran any command.
  bool ProcessQueues();

  // Back to the power-on state: disabled, registers cleared, queues gone, mappings released,
  // once every request out has ended (their commands are dropped).
  void Reset();

  // True while the guest keeps its I/O queues' doorbells in memory (Doorbell Buffer Config):
  // it then rings the registers only when an event index asks, and a worker that wants to hear
  // of new commands without a doorbell runs ProcessQueues to look.
  bool shadow_doorbells() const;
  // For a worker about to sleep: sets every event index so that the guest's next doorbell value
  // is also written to the register (and wakes the worker), then looks at the shadow doorbells
  // once more. False when they moved meanwhile: run the queues again instead of sleeping. True
  // without shadow doorbells.
  bool ArmDoorbellEvents();
  // When an interrupt that coalescing holds back falls due (the clock's microseconds), if one
  // does: the worker runs ProcessQueues then at the latest, even with nothing to do, to raise it.
  std::optional<uint64_t> HeldInterruptDue() const;

  uint64_t block_count() const { return block_count_; }
  uint32_t block_size() const { return block_size_; }
  // Commands whose storage requests are out or whose completions wait for a pass to post them.
  uint32_t commands_in_flight() const;
  // Shutdowns the guest asked for and the controller completed, since creation.
  uint32_t shutdowns() const;

 private:
  struct Outcome {
    Status status = Status::kSuccess;
    uint32_t result = 0;
    bool held = false;       // an Asynchronous Event Request waits for an event instead
    bool in_flight = false;  // the storage has it: the completion is posted when it ends
  };
  // Vectors to raise once the lock is released, one bit each.
  using VectorSet = uint32_t;
  // A queue's doorbells as the guest last wrote them: the value in the low 32 bits, with
  // kDoorbellWritten set until ProcessQueues takes it.
  struct DoorbellMailbox {
    std::atomic<uint64_t> submission_tail{0};
    std::atomic<uint64_t> completion_head{0};
  };
  static constexpr uint64_t kDoorbellWritten = uint64_t{1} << 32;

  // controller.cpp
  uint32_t ReadDwordLocked(uint64_t offset) const;
  void WriteDwordLocked(uint64_t offset, uint32_t value, VectorSet& raise);
  void WriteConfigurationLocked(uint32_t value);
  void EnableLocked();
  void ClearQueuesLocked();
  void ResetStateLocked();
  bool PostDoorbell(uint64_t offset, uint32_t value);
  void ClearDoorbellsLocked();
  void TakeDoorbellsLocked();
  void SetSubmissionTailLocked(uint16_t queue_id, uint32_t value);
  void SetCompletionHeadLocked(uint16_t queue_id, uint32_t value);
  bool RunOneLocked(SubmissionQueue& sq);
  void DeliverEventsLocked();
  void ReportErrorEventLocked(uint8_t info);
  // Queues an asynchronous event (its completion dword 0) unless one of its type waits already or
  // its type is masked until the host reads the type's log page.
  void QueueEventLocked(uint32_t event);
  static constexpr uint32_t EventBit(uint32_t type) { return 1u << (type & 7); }
  void CollectInterruptsLocked(VectorSet& raise);
  // Whether coalescing holds back the queue's interrupt at `now`; notes when it falls due.
  bool CoalescingHoldsLocked(CompletionQueue& cq, uint64_t now);
  // `completion_status` is the status halfword of the command's completion, phase tag included;
  // `lba` the first block of a storage failure's command.
  void RecordErrorLocked(uint16_t sq_id, const SubmissionEntry& entry, uint16_t completion_status,
                         std::optional<uint64_t> lba = std::nullopt);
  // Posts a command's completion into the slot its fetch reserved.
  void PostCompletionLocked(uint16_t sq_id, uint16_t cq_id, const SubmissionEntry& entry, Outcome outcome,
                            std::optional<uint64_t> lba = std::nullopt);
  void Raise(VectorSet vectors);
  bool Fail();
  bool ready() const;

  // admin_commands.cpp
  Outcome ExecuteAdminLocked(const SubmissionEntry& entry);
  Outcome CreateCompletionQueueLocked(const SubmissionEntry& entry);
  Outcome CreateSubmissionQueueLocked(const SubmissionEntry& entry);
  Outcome DeleteCompletionQueueLocked(const SubmissionEntry& entry);
  Outcome DeleteSubmissionQueueLocked(const SubmissionEntry& entry);
  Outcome AsyncEventRequestLocked(const SubmissionEntry& entry);
  Outcome DoorbellBufferConfigLocked(const SubmissionEntry& entry);
  // Sends a controller-made page to the guest through the command's PRPs.
  Status SendToGuestLocked(const SubmissionEntry& entry, const uint8_t* data, uint32_t length);

  // shadow_doorbells.cpp
  // Takes each I/O queue's doorbell values from the shadow page, with the checks of a register
  // write.
  void ReadShadowDoorbellsLocked();
  // Writes every I/O queue's tail and head, as the controller has them, to the shadow page; false
  // when the page cannot be written.
  bool PublishShadowDoorbellsLocked();
  // A new queue starts at zero: its dword in the shadow page (2y, 2y + 1) too, whatever a queue
  // of that ID left there.
  void ClearShadowDoorbellLocked(uint32_t slot);
  // Whether the shadow page, read again, holds work the queues do not know of yet.
  bool ShadowDoorbellsMovedLocked();
  uint32_t ShadowBytes() const;
  // Whether a submission queue posting to this completion queue holds commands.
  bool CommandsWaitFor(uint16_t cq_id) const;

  // identify.cpp
  Outcome IdentifyLocked(const SubmissionEntry& entry);
  void FillControllerIdentity(uint8_t* page) const;
  void FillNamespaceIdentity(uint8_t* page) const;

  // features_logs.cpp
  Outcome GetFeaturesLocked(const SubmissionEntry& entry);
  Outcome SetFeaturesLocked(const SubmissionEntry& entry);
  Outcome GetLogPageLocked(const SubmissionEntry& entry);
  // Whether the composite temperature is at or past a threshold: the health log's warning bit 1.
  bool TemperatureOutsideThresholdsLocked() const;

  // io_commands.cpp
  Outcome ExecuteIoLocked(const SubmissionEntry& entry);
  Outcome ReadWriteLocked(const SubmissionEntry& entry, bool write);
  Outcome WriteZeroesLocked(const SubmissionEntry& entry);
  Outcome DatasetManagementLocked(const SubmissionEntry& entry);
  Outcome FlushLocked(const SubmissionEntry& entry);
  // The flush that makes a write to memory-backed storage durable, the command's completion after it.
  Outcome FlushAfterLocked(const SubmissionEntry& entry);
  bool BlocksInRange(uint64_t first, uint64_t count) const;
  // Whether a write must be durable before it completes: FUA, or the guest turned the cache off.
  bool NeedsDurableWrite(bool fua) const;

  // storage_requests.cpp
  void StorageRequestCompleted(StorageRequest& request, StorageResult result) noexcept override;
  CommandSlot& TakeSlotLocked(const SubmissionEntry& entry);
  void ReleaseSlotLocked(CommandSlot& slot);
  // Sends the slot's request; its end may come before this returns.
  void SubmitLocked(CommandSlot& slot);
  // Submits the slot's data request, with the FUA flag or a flush after it as durability asks.
  Outcome StartLocked(CommandSlot& slot, StorageOperation operation, bool fua);
  void DrainFinishedLocked();
  void FinishLocked(CommandSlot& slot);
  // Abandons the commands of one submission queue, or of all (then waits until the storage has
  // ended every request out, and releases their buffers).
  void AbandonCommandsLocked(std::optional<uint16_t> sq_id);
  // A shutdown in progress: once no command is in flight, the storage's flush; then complete.
  void AdvanceShutdownLocked();
  void FoldShutdownLocked();
  bool IoQueuesMayFetchLocked() const;

  AsyncStorageBackend& storage_;
  const StorageProperties properties_;
  uint8_t* const bytes_;  // the storage's bytes() fast path, or null
  GuestMemory& memory_;
  InterruptLine& interrupts_;
  Clock& clock_;
  const ControllerConfig config_;
  const uint32_t block_size_;
  const uint64_t block_count_;
  const uint64_t capabilities_;
  const std::function<void()> completion_arrived_;

  // Requests the storage has ended, for the next pass to finish; guarded by completion_mutex_,
  // which nothing holds while calling out, so a backend may end a request from any thread.
  mutable std::mutex completion_mutex_;
  std::condition_variable requests_ended_;
  std::vector<CommandSlot*> finished_;
  uint64_t requests_out_ = 0;
  std::atomic<bool> any_finished_{false};
  std::atomic<bool> shutdown_flushed_{false};  // the shutdown's flush ended

  // By queue ID, written by the guest's threads without mutex_ and taken under it.
  std::vector<DoorbellMailbox> doorbells_;

  mutable std::mutex mutex_;  // guards everything below

  // Registers.
  uint32_t intms_ = 0;
  uint32_t cc_ = 0;
  uint32_t csts_ = 0;
  uint32_t aqa_ = 0;
  uint64_t asq_ = 0;
  uint64_t acq_ = 0;

  // Queues by ID; 0 is the admin pair.
  std::vector<std::optional<SubmissionQueue>> submission_queues_;
  std::vector<std::optional<CompletionQueue>> completion_queues_;
  VectorSet pending_vectors_ = 0;  // due while masked, raised when unmasked
  std::optional<uint64_t> held_interrupt_due_;  // the earliest a held interrupt falls due

  // Features.
  uint32_t arbitration_ = 0;
  uint32_t power_management_ = 0;         // workload hint in bits 7:5, power state (always 0) in 4:0
  uint16_t error_recovery_time_limit_ = 0;  // the namespace's, in 100 ms
  uint32_t volatile_write_cache_ = 1;
  uint16_t allocated_queue_pairs_;
  uint32_t interrupt_coalescing_ = 0;     // Aggregation Time in bits 15:8, Threshold in bits 7:0
  VectorSet coalescing_disabled_ = 0;     // Interrupt Vector Configuration's Coalescing Disable
  uint32_t write_atomicity_normal_ = 0;   // Disable Normal in bit 0
  uint32_t async_event_configuration_ = 0;
  uint16_t temperature_thresholds_[2];  // over, under

  // Shadow doorbells, from Doorbell Buffer Config until the next controller reset.
  std::optional<ShadowDoorbells> shadow_;
  std::vector<uint32_t> shadow_values_;  // scratch: the dwords of queues 0 to io_queue_pairs

  // Asynchronous events: held requests, events waiting for one, and the event types masked (one
  // bit per type, EventBit) from the delivery of one until the host reads that type's log page.
  std::deque<uint16_t> held_event_requests_;
  std::deque<uint32_t> pending_events_;
  uint32_t masked_events_ = 0;

  // Logs.
  uint64_t error_count_ = 0;
  std::array<std::array<uint8_t, 64>, kErrorLogEntries> error_log_{};
  uint64_t blocks_read_ = 0;
  uint64_t blocks_written_ = 0;
  uint64_t read_commands_ = 0;
  uint64_t write_commands_ = 0;
  uint32_t shutdowns_ = 0;

  std::vector<GuestSegment> segments_;  // scratch of the command being run

  // Commands in flight and the slots kept for the next ones.
  std::vector<std::unique_ptr<CommandSlot>> slots_;
  std::vector<CommandSlot*> free_slots_;
  std::vector<CommandSlot*> finishing_;  // scratch: the ends a pass takes
  uint32_t busy_slots_ = 0;
  uint64_t buffered_bytes_ = 0;   // buffers of commands in flight
  uint64_t buffer_capacity_ = 0;  // buffers allocated, in flight or kept
  bool submitted_ = false;        // requests sent since the last Unplug
  uint16_t running_sq_ = 0;       // the queues of the command being run
  uint16_t running_cq_ = 0;
  // A shutdown the guest asked for: waiting for the commands in flight, then for the flush.
  bool shutdown_pending_ = false;
  bool shutdown_flush_out_ = false;
  CommandSlot shutdown_slot_;
};

}  // namespace nvme
