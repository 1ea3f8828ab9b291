// Controller: the admin command set (queue management, abort, asynchronous events) and its dispatch.
#include <algorithm>

#include "controller.h"
#include "registers.h"

namespace nvme {
namespace {

constexpr uint16_t QueueId(const SubmissionEntry& entry) { return static_cast<uint16_t>(entry.cdw10 & 0xFFFF); }
constexpr uint32_t QueueEntries(const SubmissionEntry& entry) { return (entry.cdw10 >> 16) + 1; }
constexpr bool PhysicallyContiguous(const SubmissionEntry& entry) { return (entry.cdw11 & 1) != 0; }
// Fused operations and scatter-gather lists are not offered.
constexpr bool UsesUnofferedTransfer(const SubmissionEntry& entry) { return entry.flags != 0; }

}  // namespace

Controller::Outcome Controller::ExecuteAdminLocked(const SubmissionEntry& entry) {
  if (UsesUnofferedTransfer(entry)) return {Status::kInvalidField};
  switch (entry.opcode) {
    case admin::kDeleteSubmissionQueue: return DeleteSubmissionQueueLocked(entry);
    case admin::kCreateSubmissionQueue: return CreateSubmissionQueueLocked(entry);
    case admin::kGetLogPage: return GetLogPageLocked(entry);
    case admin::kDeleteCompletionQueue: return DeleteCompletionQueueLocked(entry);
    case admin::kCreateCompletionQueue: return CreateCompletionQueueLocked(entry);
    case admin::kIdentify: return IdentifyLocked(entry);
    // A command is never taken back from the storage: "not aborted" (bit 0), and it completes.
    case admin::kAbort: return {Status::kSuccess, 1};
    case admin::kSetFeatures: return SetFeaturesLocked(entry);
    case admin::kGetFeatures: return GetFeaturesLocked(entry);
    case admin::kAsyncEventRequest: return AsyncEventRequestLocked(entry);
    case admin::kDoorbellBufferConfig: return DoorbellBufferConfigLocked(entry);
    default: return {Status::kInvalidOpcode};
  }
}

Controller::Outcome Controller::CreateCompletionQueueLocked(const SubmissionEntry& entry) {
  const uint16_t id = QueueId(entry);
  const uint32_t entries = QueueEntries(entry);
  const bool interrupts = (entry.cdw11 & 2) != 0;
  const auto vector = static_cast<uint16_t>(entry.cdw11 >> 16);
  if (id == 0 || id > allocated_queue_pairs_ || completion_queues_[id]) return {Status::kInvalidQueueIdentifier};
  if (entries < 2 || entries > config_.max_queue_entries) return {Status::kInvalidQueueSize};
  if (!PhysicallyContiguous(entry) || reg::Field(cc_, reg::kCcIocqesShift, 0xF) != kCompletionEntrySizeLog2) {
    return {Status::kInvalidField};
  }
  if ((entry.prp1 & (kPageSize - 1)) != 0) return {Status::kInvalidPrpOffset};
  if (interrupts && vector >= config_.interrupt_vectors) return {Status::kInvalidInterruptVector};
  completion_queues_[id].emplace(memory_, id, entry.prp1, entries, interrupts, vector);
  ClearShadowDoorbellLocked(2u * id + 1);
  return {};
}

Controller::Outcome Controller::CreateSubmissionQueueLocked(const SubmissionEntry& entry) {
  const uint16_t id = QueueId(entry);
  const uint32_t entries = QueueEntries(entry);
  const auto cq_id = static_cast<uint16_t>(entry.cdw11 >> 16);
  if (id == 0 || id > allocated_queue_pairs_ || submission_queues_[id]) return {Status::kInvalidQueueIdentifier};
  if (entries < 2 || entries > config_.max_queue_entries) return {Status::kInvalidQueueSize};
  if (!PhysicallyContiguous(entry) || reg::Field(cc_, reg::kCcIosqesShift, 0xF) != kSubmissionEntrySizeLog2) {
    return {Status::kInvalidField};
  }
  if (cq_id == 0 || cq_id >= completion_queues_.size() || !completion_queues_[cq_id]) {
    return {Status::kCompletionQueueInvalid};
  }
  if ((entry.prp1 & (kPageSize - 1)) != 0) return {Status::kInvalidPrpOffset};
  submission_queues_[id].emplace(memory_, id, cq_id, entry.prp1, entries);
  ++completion_queues_[cq_id]->submission_queues;
  ClearShadowDoorbellLocked(2u * id);
  return {};
}

Controller::Outcome Controller::DeleteSubmissionQueueLocked(const SubmissionEntry& entry) {
  const uint16_t id = QueueId(entry);
  if (id == 0 || id >= submission_queues_.size() || !submission_queues_[id]) return {Status::kInvalidQueueIdentifier};
  // Its commands still at the storage are abandoned: their completions are never posted.
  AbandonCommandsLocked(id);
  --completion_queues_[submission_queues_[id]->cq_id]->submission_queues;
  submission_queues_[id].reset();
  return {};
}

Controller::Outcome Controller::DeleteCompletionQueueLocked(const SubmissionEntry& entry) {
  const uint16_t id = QueueId(entry);
  if (id == 0 || id >= completion_queues_.size() || !completion_queues_[id]) return {Status::kInvalidQueueIdentifier};
  if (completion_queues_[id]->submission_queues != 0) return {Status::kInvalidQueueDeletion};
  completion_queues_[id].reset();
  return {};
}

Controller::Outcome Controller::AsyncEventRequestLocked(const SubmissionEntry& entry) {
  if (held_event_requests_.size() >= kAsyncEventLimit) return {Status::kAsyncEventLimitExceeded};
  held_event_requests_.push_back(entry.command_id);
  return {Status::kSuccess, 0, true};
}

Status Controller::SendToGuestLocked(const SubmissionEntry& entry, const uint8_t* data, uint32_t length) {
  const Status walked = WalkPrps(memory_, entry.prp1, entry.prp2, length, segments_);
  if (walked != Status::kSuccess) return walked;
  return CopyToGuest(memory_, segments_, data);
}

}  // namespace nvme
