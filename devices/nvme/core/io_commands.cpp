// Controller: the NVM command set (Read, Write, Flush, Write Zeroes, Dataset Management), each
// checked and turned into its storage request.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "controller.h"

namespace nvme {
namespace {

constexpr uint32_t kNamespaceId = 1;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
constexpr uint32_t kRangeSize = 16;  // a Dataset Management range: attributes, length, first block
constexpr uint32_t kAttributeDeallocate = 1u << 2;
constexpr uint32_t kForceUnitAccess = 1u << 30;  // CDW12 of Write and Write Zeroes

constexpr uint64_t StartingBlock(const SubmissionEntry& entry) { return uint64_t{entry.cdw11} << 32 | entry.cdw10; }
constexpr uint32_t BlockCount(const SubmissionEntry& entry) { return (entry.cdw12 & 0xFFFF) + 1; }
constexpr bool ForceUnitAccess(const SubmissionEntry& entry) { return (entry.cdw12 & kForceUnitAccess) != 0; }

CommandSlot::Range RangeAt(const std::vector<uint8_t>& list, uint32_t index) {
  CommandSlot::Range range;
  std::memcpy(&range.blocks, list.data() + index * kRangeSize + 4, sizeof range.blocks);
  std::memcpy(&range.first, list.data() + index * kRangeSize + 8, sizeof range.first);
  return range;
}

}  // namespace

bool Controller::BlocksInRange(uint64_t first, uint64_t count) const {
  return first < block_count_ && count <= block_count_ - first;
}

bool Controller::NeedsDurableWrite(bool fua) const {
  return properties_.volatile_write_cache && (fua || volatile_write_cache_ == 0);
}

Controller::Outcome Controller::ExecuteIoLocked(const SubmissionEntry& entry) {
  if ((entry.flags & 0xC3) != 0) return {Status::kInvalidField};  // fused, or a scatter-gather list
  const bool flush = entry.opcode == io::kFlush;
  if (entry.nsid != kNamespaceId && !(flush && entry.nsid == kAllNamespaces)) return {Status::kInvalidNamespace};
  switch (entry.opcode) {
    case io::kFlush: return FlushLocked(entry);
    case io::kWrite: return ReadWriteLocked(entry, true);
    case io::kRead: return ReadWriteLocked(entry, false);
    case io::kWriteZeroes: return WriteZeroesLocked(entry);
    case io::kDatasetManagement: return DatasetManagementLocked(entry);
    default: return {Status::kInvalidOpcode};
  }
}

Controller::Outcome Controller::FlushLocked(const SubmissionEntry& entry) {
  // Without a volatile cache every completed write is durable already.
  if (!properties_.volatile_write_cache) return {};
  return StartLocked(TakeSlotLocked(entry), StorageOperation::kFlush, false);
}

Controller::Outcome Controller::FlushAfterLocked(const SubmissionEntry& entry) {
  CommandSlot& slot = TakeSlotLocked(entry);
  slot.step = CommandSlot::Step::kFlushAfter;
  return StartLocked(slot, StorageOperation::kFlush, false);
}

Controller::Outcome Controller::ReadWriteLocked(const SubmissionEntry& entry, bool write) {
  const uint64_t first = StartingBlock(entry);
  const uint32_t blocks = BlockCount(entry);
  const uint64_t bytes = uint64_t{blocks} * block_size_;
  if (bytes > kMaxTransferBytes) return {Status::kInvalidField};
  if (!BlocksInRange(first, blocks)) return {Status::kLbaOutOfRange};
  const auto length = static_cast<uint32_t>(bytes);
  const bool durable = write && NeedsDurableWrite(ForceUnitAccess(entry));

  if (bytes_ != nullptr) {
    // Memory-backed storage: guest DMA straight to and from it, on this thread. A failed transfer
    // may leave part of the range written, as a failed write may on any disk.
    const Status walked = WalkPrps(memory_, entry.prp1, entry.prp2, length, segments_);
    if (walked != Status::kSuccess) return {walked};
    uint8_t* const blocks_at = bytes_ + first * block_size_;
    const Status status = write ? CopyFromGuest(memory_, segments_, blocks_at) : CopyToGuest(memory_, segments_, blocks_at);
    if (status != Status::kSuccess) return {status};
    (write ? blocks_written_ : blocks_read_) += blocks;
    ++(write ? write_commands_ : read_commands_);
    if (!durable) return {};
    return FlushAfterLocked(entry);
  }

  // Elsewhere: the data goes through a buffer of the command's own, so the guest's memory is
  // touched only on this thread, never by the backend.
  CommandSlot& slot = TakeSlotLocked(entry);
  const Status walked = WalkPrps(memory_, entry.prp1, entry.prp2, length, slot.segments);
  if (walked != Status::kSuccess) {
    ReleaseSlotLocked(slot);
    return {walked};
  }
  buffer_capacity_ -= slot.buffer.capacity();
  slot.buffer.resize(length);
  buffer_capacity_ += slot.buffer.capacity();
  buffered_bytes_ += length;
  if (write) {
    if (const Status copied = CopyFromGuest(memory_, slot.segments, slot.buffer.data()); copied != Status::kSuccess) {
      ReleaseSlotLocked(slot);
      return {copied};
    }
  }
  slot.request.first_block = first;
  slot.request.block_count = blocks;
  slot.request.data = slot.buffer;
  return StartLocked(slot, write ? StorageOperation::kWrite : StorageOperation::kRead, durable);
}

Controller::Outcome Controller::WriteZeroesLocked(const SubmissionEntry& entry) {
  const uint64_t first = StartingBlock(entry);
  const uint32_t blocks = BlockCount(entry);
  if (!BlocksInRange(first, blocks)) return {Status::kLbaOutOfRange};
  const bool durable = NeedsDurableWrite(ForceUnitAccess(entry));
  if (bytes_ != nullptr) {
    std::memset(bytes_ + first * block_size_, 0, size_t{blocks} * block_size_);
    if (!durable) return {};
    return FlushAfterLocked(entry);
  }
  if (!properties_.write_zeroes) return {Status::kInvalidOpcode};  // not offered in ONCS either
  CommandSlot& slot = TakeSlotLocked(entry);
  slot.request.first_block = first;
  slot.request.block_count = blocks;
  return StartLocked(slot, StorageOperation::kWriteZeroes, durable);
}

Controller::Outcome Controller::DatasetManagementLocked(const SubmissionEntry& entry) {
  const uint32_t ranges = (entry.cdw10 & 0xFF) + 1;
  std::vector<uint8_t> list(ranges * kRangeSize);
  const Status walked = WalkPrps(memory_, entry.prp1, entry.prp2, static_cast<uint32_t>(list.size()), segments_);
  if (walked != Status::kSuccess) return {walked};
  const Status copied = CopyFromGuest(memory_, segments_, list.data());
  if (copied != Status::kSuccess) return {copied};
  for (uint32_t i = 0; i < ranges; ++i) {
    const CommandSlot::Range range = RangeAt(list, i);
    if (range.blocks != 0 && !BlocksInRange(range.first, range.blocks)) return {Status::kLbaOutOfRange};
  }
  // Deallocation is a hint that the storage may take or leave: the identify data promises
  // nothing about what a deallocated block reads as.
  if ((entry.cdw11 & kAttributeDeallocate) == 0 || !properties_.deallocate) return {};
  CommandSlot& slot = TakeSlotLocked(entry);
  for (uint32_t i = 0; i < ranges; ++i) {
    const CommandSlot::Range range = RangeAt(list, i);
    if (range.blocks != 0) slot.ranges.push_back(range);
  }
  if (slot.ranges.empty()) {
    ReleaseSlotLocked(slot);
    return {};
  }
  // One range at a time, each the next one's request as it ends.
  slot.step = CommandSlot::Step::kDeallocate;
  slot.request.first_block = slot.ranges[0].first;
  slot.request.block_count = slot.ranges[0].blocks;
  return StartLocked(slot, StorageOperation::kDeallocate, false);
}

}  // namespace nvme
