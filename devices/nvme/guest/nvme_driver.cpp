// NvmeDriver: queues, commands and PRPs of the scripted guest driver.
#include "nvme_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "registers.h"

namespace nvme_test {

namespace reg = nvme::reg;
using nvme::kPageSize;

SubmissionEntry Command(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11, uint32_t cdw12) {
  SubmissionEntry entry{};
  entry.opcode = opcode;
  entry.nsid = nsid;
  entry.cdw10 = cdw10;
  entry.cdw11 = cdw11;
  entry.cdw12 = cdw12;
  return entry;
}

namespace {

uint32_t PagesFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kPageSize - 1) / kPageSize); }

// A completion ring starts zeroed, as a driver's DMA allocation does: stale entries from memory
// used before would carry phase tags the driver takes for new completions.
void ClearRing(GuestBus& bus, uint64_t base, uint32_t entries) {
  const std::vector<uint8_t> zeros(entries * nvme::kCompletionEntrySize);
  bus.RamWrite(base, zeros.data(), static_cast<uint32_t>(zeros.size()));
}

}  // namespace

bool NvmeDriver::Enable(uint32_t admin_entries) {
  Queue admin;
  admin.entries = admin_entries;
  admin.sq_base = pages_.Take(PagesFor(admin_entries * nvme::kSubmissionEntrySize));
  admin.cq_base = pages_.Take(PagesFor(admin_entries * nvme::kCompletionEntrySize));
  ClearRing(bus_, admin.cq_base, admin_entries);
  queues_.clear();
  queues_[0] = admin;
  shadow_doorbells_ = 0;  // a reset forgets them
  event_indexes_ = 0;
  bus_.Write32(reg::kAqa, (admin_entries - 1) << 16 | (admin_entries - 1));
  bus_.Write64(reg::kAsq, admin.sq_base);
  bus_.Write64(reg::kAcq, admin.cq_base);
  bus_.Write32(reg::kCc, reg::kCcEnable | nvme::kSubmissionEntrySizeLog2 << reg::kCcIosqesShift |
                             nvme::kCompletionEntrySizeLog2 << reg::kCcIocqesShift);
  return bus_.WaitUntil([this] { return (bus_.Read32(reg::kCsts) & reg::kCstsReady) != 0; });
}

bool NvmeDriver::Disable() {
  bus_.Write32(reg::kCc, bus_.Read32(reg::kCc) & ~reg::kCcEnable);
  queues_.clear();
  shadow_doorbells_ = 0;
  event_indexes_ = 0;
  return bus_.WaitUntil([this] { return (bus_.Read32(reg::kCsts) & reg::kCstsReady) == 0; });
}

bool NvmeDriver::Shutdown() {
  bus_.Write32(reg::kCc, bus_.Read32(reg::kCc) | 1u << reg::kCcShnShift);
  return bus_.WaitUntil(
      [this] { return (bus_.Read32(reg::kCsts) & reg::kCstsShstMask) == reg::kCstsShutdownComplete; });
}

uint16_t NvmeDriver::Place(uint16_t queue_id, SubmissionEntry entry) {
  Queue& queue = queues_.at(queue_id);
  entry.command_id = next_command_id_++;
  bus_.RamWrite(queue.sq_base + uint64_t{queue.sq_tail} * nvme::kSubmissionEntrySize, &entry, sizeof entry);
  queue.sq_tail = (queue.sq_tail + 1) % queue.entries;
  return entry.command_id;
}

void NvmeDriver::Ring(uint16_t queue_id) {
  const uint32_t tail = queues_.at(queue_id).sq_tail;
  if (UpdateShadow(queue_id, 2u * queue_id, tail)) bus_.Write32(reg::SubmissionTailDoorbell(queue_id), tail);
}

bool NvmeDriver::UpdateShadow(uint16_t queue_id, uint32_t slot, uint32_t value) {
  if (shadow_doorbells_ == 0 || queue_id == 0) return true;
  uint32_t old = 0;
  bus_.RamRead(shadow_doorbells_ + slot * 4ull, &old, sizeof old);
  bus_.RamWrite(shadow_doorbells_ + slot * 4ull, &value, sizeof value);
  // The shadow value before the index is read; the controller fences the other way round.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t event = 0;
  bus_.RamRead(event_indexes_ + slot * 4ull, &event, sizeof event);
  // The register is due when the new value passed the index, counted in 16 bits from the old one.
  const bool due = static_cast<uint16_t>(value - event - 1) < static_cast<uint16_t>(value - old);
  if (!due) ++spared_doorbells_;
  return due;
}

std::optional<CompletionEntry> NvmeDriver::Reap(uint16_t queue_id) {
  auto entry = Consume(queue_id);
  if (entry) RingHead(queue_id);
  return entry;
}

std::optional<CompletionEntry> NvmeDriver::Consume(uint16_t queue_id) {
  Queue& queue = queues_.at(queue_id);
  CompletionEntry entry{};
  bus_.RamRead(queue.cq_base + uint64_t{queue.cq_head} * nvme::kCompletionEntrySize, &entry, sizeof entry);
  if (((entry.status & 1) != 0) != queue.phase) return std::nullopt;
  queue.cq_head = (queue.cq_head + 1) % queue.entries;
  if (queue.cq_head == 0) queue.phase = !queue.phase;
  return entry;
}

void NvmeDriver::RingHead(uint16_t queue_id) {
  const uint32_t head = queues_.at(queue_id).cq_head;
  if (UpdateShadow(queue_id, 2u * queue_id + 1, head)) bus_.Write32(reg::CompletionHeadDoorbell(queue_id), head);
}

std::vector<CompletionEntry> NvmeDriver::WaitFor(uint16_t queue_id, size_t count) {
  std::vector<CompletionEntry> reaped;
  auto reap_all = [&] {
    while (reaped.size() < count) {
      auto entry = Reap(queue_id);
      if (!entry) break;
      reaped.push_back(*entry);
    }
    return reaped.size() >= count;
  };
  bus_.WaitUntil(reap_all);
  return reaped;
}

std::optional<CompletionEntry> NvmeDriver::Run(uint16_t queue_id, SubmissionEntry entry) {
  Place(queue_id, entry);
  Ring(queue_id);
  auto reaped = WaitFor(queue_id, 1);
  if (reaped.empty()) return std::nullopt;
  return reaped.front();
}

Status NvmeDriver::Execute(uint16_t queue_id, const SubmissionEntry& entry, uint32_t* result) {
  const auto completion = Run(queue_id, entry);
  if (!completion) return Status::kInternalError;
  if (result != nullptr) *result = completion->result;
  return nvme::DecodeStatus(completion->status);
}

Status NvmeDriver::Identify(uint8_t cns, uint32_t nsid, std::vector<uint8_t>& out) {
  const uint64_t buffer = pages_.Take();
  SubmissionEntry entry = Command(nvme::admin::kIdentify, nsid, cns);
  entry.prp1 = buffer;
  const Status status = Execute(0, entry);
  out.resize(kPageSize);
  bus_.RamRead(buffer, out.data(), static_cast<uint32_t>(out.size()));
  return status;
}

Status NvmeDriver::ConfigureShadowDoorbells() {
  const uint64_t doorbells = pages_.Take();
  const uint64_t events = pages_.Take();
  const std::vector<uint8_t> zeros(kPageSize);
  bus_.RamWrite(doorbells, zeros.data(), static_cast<uint32_t>(zeros.size()));
  bus_.RamWrite(events, zeros.data(), static_cast<uint32_t>(zeros.size()));
  // The page holds the doorbells as the driver last rang them: a queue in use is not at zero.
  for (const auto& [id, queue] : queues_) {
    if (id == 0) continue;
    bus_.RamWrite(doorbells + 8ull * id, &queue.sq_tail, sizeof queue.sq_tail);
    bus_.RamWrite(doorbells + 8ull * id + 4, &queue.cq_head, sizeof queue.cq_head);
  }
  SubmissionEntry entry = Command(nvme::admin::kDoorbellBufferConfig);
  entry.prp1 = doorbells;
  entry.prp2 = events;
  const Status status = Execute(0, entry);
  if (status == Status::kSuccess) {
    shadow_doorbells_ = doorbells;
    event_indexes_ = events;
  }
  return status;
}

Status NvmeDriver::SetQueueCount(uint16_t pairs, uint32_t* result) {
  const uint32_t zero_based = pairs - 1u;
  return Execute(0, Command(nvme::admin::kSetFeatures, 0, nvme::feature::kNumberOfQueues, zero_based << 16 | zero_based),
                 result);
}

Status NvmeDriver::CreateQueuePair(uint16_t id, uint32_t entries, uint16_t vector, bool interrupts) {
  Queue queue;
  queue.id = id;
  queue.entries = entries;
  queue.cq_base = pages_.Take(PagesFor(entries * nvme::kCompletionEntrySize));
  queue.sq_base = pages_.Take(PagesFor(entries * nvme::kSubmissionEntrySize));
  ClearRing(bus_, queue.cq_base, entries);
  SubmissionEntry cq = Command(nvme::admin::kCreateCompletionQueue, 0, (entries - 1) << 16 | id,
                               uint32_t{vector} << 16 | (interrupts ? 2u : 0u) | 1u);
  cq.prp1 = queue.cq_base;
  Status status = Execute(0, cq);
  if (status != Status::kSuccess) return status;
  SubmissionEntry sq = Command(nvme::admin::kCreateSubmissionQueue, 0, (entries - 1) << 16 | id, uint32_t{id} << 16 | 1u);
  sq.prp1 = queue.sq_base;
  status = Execute(0, sq);
  if (status == Status::kSuccess) queues_[id] = queue;
  return status;
}

Status NvmeDriver::DeleteQueuePair(uint16_t id) {
  Status status = Execute(0, Command(nvme::admin::kDeleteSubmissionQueue, 0, id));
  if (status != Status::kSuccess) return status;
  status = Execute(0, Command(nvme::admin::kDeleteCompletionQueue, 0, id));
  queues_.erase(id);
  return status;
}

SubmissionEntry NvmeDriver::ReadWriteCommand(uint8_t opcode, uint64_t lba, uint32_t blocks, uint64_t buffer,
                                             uint32_t block_size) {
  SubmissionEntry entry = Command(opcode, 1, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32), blocks - 1);
  BuildPrps(buffer, blocks * block_size, entry);
  return entry;
}

void NvmeDriver::BuildPrps(uint64_t buffer, uint32_t length, SubmissionEntry& entry) {
  entry.prp1 = buffer;
  const uint64_t first = std::min<uint64_t>(length, kPageSize - buffer % kPageSize);
  const uint64_t remaining = length - first;
  const uint64_t next_page = buffer - buffer % kPageSize + kPageSize;
  if (remaining == 0) return;
  if (remaining <= kPageSize) {
    entry.prp2 = next_page;
    return;
  }
  std::vector<uint64_t> data_pages;
  for (uint64_t page = next_page; page < buffer + length; page += kPageSize) data_pages.push_back(page);
  constexpr uint32_t kPerPage = kPageSize / 8;
  uint32_t room = std::clamp<uint32_t>(prp_list_room_, 1, kPerPage);
  uint64_t list = pages_.Take() + uint64_t{kPerPage - room} * 8;
  entry.prp2 = list;
  for (size_t next = 0; next < data_pages.size();) {
    const size_t left = data_pages.size() - next;
    std::vector<uint64_t> entries;
    if (left > room) {
      entries.assign(data_pages.begin() + static_cast<ptrdiff_t>(next),
                     data_pages.begin() + static_cast<ptrdiff_t>(next + room - 1));
      next += room - 1;
      const uint64_t chained = pages_.Take();
      entries.push_back(chained);
      bus_.RamWrite(list, entries.data(), static_cast<uint32_t>(entries.size() * 8));
      list = chained;
      room = kPerPage;
    } else {
      entries.assign(data_pages.begin() + static_cast<ptrdiff_t>(next), data_pages.end());
      next = data_pages.size();
      bus_.RamWrite(list, entries.data(), static_cast<uint32_t>(entries.size() * 8));
    }
  }
}

}  // namespace nvme_test
