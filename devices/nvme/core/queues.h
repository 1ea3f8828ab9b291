// Submission and completion queues: rings in guest memory with their heads, tails and phase.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "commands.h"
#include "guest_port.h"

namespace nvme {

// The memory of one ring: a mapping when the platform gives one, else copies through GuestMemory.
class QueueRing {
 public:
  QueueRing(GuestMemory& memory, uint64_t base, uint32_t bytes);
  bool Read(uint32_t offset, void* out, uint32_t length);
  bool Write(uint32_t offset, const void* in, uint32_t length);
  // The completion entry with its status halfword written last, so a guest polling the phase
  // tag never sees the tag before the rest of the entry.
  bool WriteCompletion(uint32_t offset, const CompletionEntry& entry);
  bool mapped() const { return mapping_ != nullptr; }

 private:
  GuestMemory& memory_;
  uint64_t base_;
  std::unique_ptr<GuestMapping> mapping_;
};

// The guest fills entries and moves the tail by doorbell; the controller consumes at the head.
struct SubmissionQueue {
  SubmissionQueue(GuestMemory& memory, uint16_t queue_id, uint16_t completion_queue, uint64_t base, uint32_t size)
      : id(queue_id), cq_id(completion_queue), entries(size), ring(memory, base, size * kSubmissionEntrySize) {}

  bool Empty() const { return head == tail; }
  // Reads the entry at the head and moves past it. A copied ring is read a run at a time: the
  // entries from the head up to the tail (not past the ring's end, at most kFetchRun) in one
  // guest-memory call, which the next fetches take in turn.
  bool Fetch(SubmissionEntry& entry);

  static constexpr uint32_t kFetchRun = 32;
  const uint16_t id;
  const uint16_t cq_id;
  const uint32_t entries;
  uint32_t head = 0;
  uint32_t tail = 0;
  QueueRing ring;

 private:
  // Entries read ahead, the one at the head first; the guest may not change an entry between the
  // head and the tail it rang, so they are what a read at each fetch would find.
  std::array<SubmissionEntry, kFetchRun> fetched_{};
  uint32_t fetched_count_ = 0;
  uint32_t fetched_next_ = 0;
};

// The controller posts at the tail; the guest consumes and moves the head by doorbell. The
// phase tag flips each time the tail wraps, so the guest tells new entries from old ones.
struct CompletionQueue {
  CompletionQueue(GuestMemory& memory, uint16_t queue_id, uint64_t base, uint32_t size, bool interrupts,
                  uint16_t interrupt_vector)
      : id(queue_id),
        entries(size),
        interrupts_enabled(interrupts),
        vector(interrupt_vector),
        ring(memory, base, size * kCompletionEntrySize) {}

  // One slot is always left free: a full ring would look like an empty one.
  bool Full() const { return (tail + 1) % entries == head; }
  // Room for one more command beside the entries posted and those promised to commands in flight.
  bool HasRoom() const { return Posted() + reserved + 1 < entries; }
  bool HasUnconsumed() const { return head != tail; }
  uint32_t Posted() const { return (tail + entries - head) % entries; }
  // A head the guest may write: inside the ring, moving only over entries the controller posted.
  bool AcceptsHead(uint32_t value) const {
    return value < entries && (value + entries - head) % entries <= Posted();
  }
  // Writes the entry with the current phase and moves the tail.
  bool Post(CompletionEntry entry);

  const uint16_t id;
  const uint32_t entries;
  const bool interrupts_enabled;
  const uint16_t vector;
  uint32_t head = 0;
  uint32_t tail = 0;
  bool phase = true;
  uint32_t submission_queues = 0;  // how many submission queues post here
  uint32_t reserved = 0;           // slots promised to commands fetched and not yet completed
  bool needs_interrupt = false;    // entries posted that no interrupt has announced yet
  // Raised, and the guest has consumed nothing since. Noted as a move of the head, not as the
  // head's value at the interrupt: the head can come round a full lap to that value meanwhile.
  bool interrupt_unanswered = false;
  // The guest's new head, which AcceptsHead allowed.
  void MoveHead(uint32_t value) {
    if (value != head) interrupt_unanswered = false;
    head = value;
  }
  // What coalescing weighs: the entries posted since the last interrupt (or since the guest
  // consumed everything), when the controller first saw them waiting, and whether one of them
  // reports an error, which is announced at once.
  uint32_t unannounced = 0;
  std::optional<uint64_t> unannounced_since;
  bool error_unannounced = false;
  void Announced() {
    needs_interrupt = false;
    unannounced = 0;
    unannounced_since.reset();
    error_unannounced = false;
  }
  // Whether the controller needs to hear of the guest's next head: to raise an interrupt held
  // back, or to make room for commands waiting (`waiting`: a submission queue on it holds some).
  bool WaitsForHead(bool waiting) const { return needs_interrupt || (waiting && !HasRoom()); }
  QueueRing ring;
};

// Shadow doorbells (Doorbell Buffer Config): two guest pages, one where the guest writes its I/O
// queues' doorbell values and one where the controller leaves the event indexes that tell the
// guest when it must also write the doorbell register. Queue y's submission tail is dword 2y of
// each, its completion head dword 2y + 1.
struct ShadowDoorbells {
  ShadowDoorbells(GuestMemory& memory, uint64_t doorbells_base, uint64_t events_base, uint32_t bytes)
      : doorbells(memory, doorbells_base, bytes), events(memory, events_base, bytes) {}
  QueueRing doorbells;
  QueueRing events;
};

}  // namespace nvme
