// Controller: shadow doorbells and event indexes (Doorbell Buffer Config) for the I/O queues.
//
// The guest writes each I/O queue's new tail or head to the shadow page, then reads the queue's
// event index and writes the doorbell register too only when its new value passed that index
// ((u16)(new - index - 1) < (u16)(new - old)). The controller reads the shadow page at every pass
// and, before its worker sleeps, sets each submission queue's index to the tail it has taken (so
// the next command rings the register) and each completion queue's index to one behind the head
// it has seen (so head updates never ring) unless it waits for the head: full with commands
// waiting for room, or with an interrupt held back until the guest answers the last one. Values
// in the shadow page are the guest's and get the checks of a register write; the controller
// writes a queue's dwords itself only where it starts reading them (Doorbell Buffer Config, a
// queue created). The admin queue keeps its registers, as the Linux driver expects.
#include <algorithm>
#include <atomic>

#include "controller.h"

namespace nvme {

uint32_t Controller::ShadowBytes() const { return static_cast<uint32_t>(shadow_values_.size() * sizeof(uint32_t)); }

Controller::Outcome Controller::DoorbellBufferConfigLocked(const SubmissionEntry& entry) {
  // Both are page addresses, and the queues' dwords must fit in a page.
  if ((entry.prp1 & (kPageSize - 1)) != 0 || (entry.prp2 & (kPageSize - 1)) != 0) return {Status::kInvalidField};
  if (ShadowBytes() > kPageSize) return {Status::kInvalidField};
  shadow_.reset();  // a new configuration replaces the mappings of an earlier one
  shadow_.emplace(memory_, entry.prp1, entry.prp2, ShadowBytes());
  // What the page held before is not a doorbell: a zero there, read as a new tail, would run the
  // ring's previous lap again. The page first gets each I/O queue's tail and head as the
  // controller has them (as QEMU's controller writes them); a page it cannot write is refused.
  if (!PublishShadowDoorbellsLocked()) {
    shadow_.reset();
    return {Status::kDataTransferError};
  }
  return {};
}

bool Controller::PublishShadowDoorbellsLocked() {
  std::vector<uint32_t>& values = shadow_values_;
  std::fill(values.begin(), values.end(), 0u);
  for (uint16_t id = 1; id < submission_queues_.size(); ++id) {
    if (const auto& sq = submission_queues_[id]) values[2u * id] = sq->tail;
    if (const auto& cq = completion_queues_[id]) values[2u * id + 1] = cq->head;
  }
  const uint32_t io_offset = 2 * sizeof(uint32_t);  // the admin queue's dwords are not used
  return shadow_->doorbells.Write(io_offset, values.data() + 2, ShadowBytes() - io_offset);
}

void Controller::ClearShadowDoorbellLocked(uint32_t slot) {
  const uint32_t zero = 0;
  if (shadow_) shadow_->doorbells.Write(slot * uint32_t{sizeof zero}, &zero, sizeof zero);
}

bool Controller::shadow_doorbells() const {
  std::lock_guard lock(mutex_);
  return shadow_.has_value();
}

void Controller::ReadShadowDoorbellsLocked() {
  // A page the platform will not read holds no doorbells; the registers still work.
  if (!shadow_ || !shadow_->doorbells.Read(0, shadow_values_.data(), ShadowBytes())) return;
  for (uint16_t id = 1; id < submission_queues_.size(); ++id) {
    const uint32_t tail = shadow_values_[2u * id];
    const uint32_t head = shadow_values_[2u * id + 1];
    if (submission_queues_[id] && tail != submission_queues_[id]->tail) SetSubmissionTailLocked(id, tail);
    if (completion_queues_[id] && head != completion_queues_[id]->head) SetCompletionHeadLocked(id, head);
  }
}

// Only values a pass would take count: a value the checks refuse stays in the page until the
// guest changes it, and must not keep the worker from sleeping.
bool Controller::ShadowDoorbellsMovedLocked() {
  if (!shadow_->doorbells.Read(0, shadow_values_.data(), ShadowBytes())) return false;
  for (uint16_t id = 1; id < submission_queues_.size(); ++id) {
    const auto& sq = submission_queues_[id];
    const uint32_t tail = shadow_values_[2u * id];
    if (sq && tail != sq->tail && tail < sq->entries) return true;
    const auto& cq = completion_queues_[id];
    const uint32_t head = shadow_values_[2u * id + 1];
    if (cq && cq->WaitsForHead(CommandsWaitFor(id)) && head != cq->head && cq->AcceptsHead(head)) return true;
  }
  return false;
}

bool Controller::CommandsWaitFor(uint16_t cq_id) const {
  for (const auto& sq : submission_queues_) {
    if (sq && sq->cq_id == cq_id && !sq->Empty()) return true;
  }
  return false;
}

bool Controller::ArmDoorbellEvents() {
  std::lock_guard lock(mutex_);
  if (!shadow_ || !ready()) return true;
  std::vector<uint32_t>& events = shadow_values_;
  std::fill(events.begin(), events.end(), 0u);
  for (uint16_t id = 1; id < submission_queues_.size(); ++id) {
    const auto& sq = submission_queues_[id];
    if (sq) events[2u * id] = sq->tail;
    const auto& cq = completion_queues_[id];
    if (cq) events[2u * id + 1] = (cq->WaitsForHead(CommandsWaitFor(id)) ? cq->head : cq->head - 1) & 0xFFFF;
  }
  // The admin queue's dwords are left alone: its doorbells are the registers.
  const uint32_t io_offset = 2 * sizeof(uint32_t);
  if (!shadow_->events.Write(io_offset, events.data() + 2, ShadowBytes() - io_offset)) return true;
  // The guest writes its shadow doorbell and then reads the index; the controller writes the
  // index and then reads the doorbell. A full fence on each side means one of them sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return !ShadowDoorbellsMovedLocked();
}

}  // namespace nvme
