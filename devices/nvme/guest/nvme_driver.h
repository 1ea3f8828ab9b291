// NvmeDriver: a scripted NVMe host driver playing the guest, over a GuestBus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "commands.h"
#include "guest_bus.h"

namespace nvme_test {

using nvme::CompletionEntry;
using nvme::Status;
using nvme::SubmissionEntry;

// Guest RAM is handed out in pages from a fixed start, never reused within one driver.
class PageAllocator {
 public:
  explicit PageAllocator(uint64_t first) : next_(first) {}
  uint64_t Take(uint32_t pages = 1) {
    const uint64_t address = next_;
    next_ += uint64_t{pages} * nvme::kPageSize;
    return address;
  }

 private:
  uint64_t next_;
};

class NvmeDriver {
 public:
  struct Queue {
    uint16_t id = 0;
    uint32_t entries = 0;
    uint64_t sq_base = 0;
    uint64_t cq_base = 0;
    uint32_t sq_tail = 0;
    uint32_t cq_head = 0;
    bool phase = true;
  };

  explicit NvmeDriver(GuestBus& bus, uint64_t first_page = 0x100000) : bus_(bus), pages_(first_page) {}

  GuestBus& bus() { return bus_; }
  PageAllocator& pages() { return pages_; }

  // Sets up the admin queues and enables; true once CSTS.RDY is 1.
  bool Enable(uint32_t admin_entries = 16);
  // Clears CC.EN; true once CSTS.RDY is 0. The driver forgets every queue.
  bool Disable();
  // Asks for a normal shutdown; true once CSTS.SHST says it is complete.
  bool Shutdown();

  // Writes an entry at the queue's tail without ringing; answers the command ID given to it.
  uint16_t Place(uint16_t queue, SubmissionEntry entry);
  // Tells the controller of every placed entry.
  void Ring(uint16_t queue);
  // The next completion of the queue, if one is posted (phase tag matches); moves the head and
  // rings the completion doorbell.
  std::optional<CompletionEntry> Reap(uint16_t queue);
  // Reap without the doorbell: the head moves in the driver alone, as in an interrupt handler
  // that consumes several entries and then tells the controller once, with RingHead.
  std::optional<CompletionEntry> Consume(uint16_t queue);
  void RingHead(uint16_t queue);
  // Waits for `count` completions of the queue; fewer if the wait ran out.
  std::vector<CompletionEntry> WaitFor(uint16_t queue, size_t count);
  // Place, ring, wait for the one completion.
  std::optional<CompletionEntry> Run(uint16_t queue, SubmissionEntry entry);
  // Run, and answer the completion's status (kInternalError when none came).
  Status Execute(uint16_t queue, const SubmissionEntry& entry, uint32_t* result = nullptr);

  // Gives the controller a shadow doorbell page and an event index page (Doorbell Buffer
  // Config). From then on Ring and Reap of an I/O queue write its doorbell value to the shadow
  // page and write the register too only when the queue's event index asks for it, as Linux's
  // driver does; the admin queue keeps ringing its registers.
  Status ConfigureShadowDoorbells();
  // Doorbell register writes that the event indexes spared, since the shadow pages were given.
  uint64_t spared_doorbells() const { return spared_doorbells_; }

  // Commands the driver builds.
  Status Identify(uint8_t cns, uint32_t nsid, std::vector<uint8_t>& out);
  Status SetQueueCount(uint16_t pairs, uint32_t* result = nullptr);
  Status CreateQueuePair(uint16_t id, uint32_t entries, uint16_t vector, bool interrupts = true);
  Status DeleteQueuePair(uint16_t id);
  // Data of `blocks` blocks (of 512 bytes unless given) through a buffer at any guest address
  // (PRPs built here, with a PRP list, chained when long, where the buffer spans more than two
  // pages).
  SubmissionEntry ReadWriteCommand(uint8_t opcode, uint64_t lba, uint32_t blocks, uint64_t buffer,
                                   uint32_t block_size = 512);

  const Queue& queue(uint16_t id) const { return queues_.at(id); }
  // How many entries fit in the first PRP list page (the list then starts that far from the page
  // end); a smaller room makes long transfers chain list pages.
  void set_prp_list_room(uint32_t entries) { prp_list_room_ = entries; }

 private:
  void BuildPrps(uint64_t buffer, uint32_t length, SubmissionEntry& entry);
  // Writes a doorbell value (dword `slot` of the shadow pages for an I/O queue) and answers
  // whether the register must be written too.
  bool UpdateShadow(uint16_t queue, uint32_t slot, uint32_t value);

  GuestBus& bus_;
  PageAllocator pages_;
  std::map<uint16_t, Queue> queues_;
  uint16_t next_command_id_ = 1;
  uint32_t prp_list_room_ = nvme::kPageSize / 8;
  uint64_t shadow_doorbells_ = 0;  // the pages given by ConfigureShadowDoorbells, else 0
  uint64_t event_indexes_ = 0;
  uint64_t spared_doorbells_ = 0;
};

// A command with the opcode, namespace and command dwords given, the rest zero.
SubmissionEntry Command(uint8_t opcode, uint32_t nsid = 0, uint32_t cdw10 = 0, uint32_t cdw11 = 0, uint32_t cdw12 = 0);

}  // namespace nvme_test
