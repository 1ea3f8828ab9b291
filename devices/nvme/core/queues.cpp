// Queue rings: fetching submissions and posting completions.
#include "queues.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nvme {

QueueRing::QueueRing(GuestMemory& memory, uint64_t base, uint32_t bytes)
    : memory_(memory), base_(base), mapping_(memory.Map(base, bytes)) {}

bool QueueRing::Read(uint32_t offset, void* out, uint32_t length) {
  if (mapping_ == nullptr) return memory_.Read(base_ + offset, out, length);
  std::memcpy(out, mapping_->data() + offset, length);
  return true;
}

bool QueueRing::Write(uint32_t offset, const void* in, uint32_t length) {
  if (mapping_ == nullptr) return memory_.Write(base_ + offset, in, length);
  std::memcpy(mapping_->data() + offset, in, length);
  return true;
}

bool QueueRing::WriteCompletion(uint32_t offset, const CompletionEntry& entry) {
  if (mapping_ == nullptr) return memory_.Write(base_ + offset, &entry, sizeof entry);
  constexpr size_t kBeforeStatus = offsetof(CompletionEntry, status);
  uint8_t* slot = mapping_->data() + offset;
  std::memcpy(slot, &entry, kBeforeStatus);
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(slot + kBeforeStatus))
      .store(entry.status, std::memory_order_release);
  return true;
}

bool SubmissionQueue::Fetch(SubmissionEntry& entry) {
  if (fetched_next_ == fetched_count_) {
    const uint32_t waiting = (tail + entries - head) % entries;
    const uint32_t run = std::min({waiting, entries - head, ring.mapped() ? 1u : kFetchRun});
    if (run == 0 || !ring.Read(head * kSubmissionEntrySize, fetched_.data(), run * kSubmissionEntrySize)) return false;
    fetched_count_ = run;
    fetched_next_ = 0;
  }
  entry = fetched_[fetched_next_++];
  head = (head + 1) % entries;
  return true;
}

bool CompletionQueue::Post(CompletionEntry entry) {
  entry.status = static_cast<uint16_t>((entry.status & ~1u) | (phase ? 1u : 0u));
  if (!ring.WriteCompletion(tail * kCompletionEntrySize, entry)) return false;
  tail = (tail + 1) % entries;
  if (tail == 0) phase = !phase;
  needs_interrupt = true;
  ++unannounced;
  error_unannounced |= (entry.status >> 1) != 0;  // the status field above the phase tag
  return true;
}

}  // namespace nvme
