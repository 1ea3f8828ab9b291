// Controller: the NVM command set (Read, Write, Flush, Write Zeroes, Dataset Management).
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
constexpr uint32_t kZeroStretchBlocks = 128;  // Write Zeroes without bytes(): 64 KiB per storage write

constexpr uint64_t StartingBlock(const SubmissionEntry& entry) { return uint64_t{entry.cdw11} << 32 | entry.cdw10; }
constexpr uint32_t BlockCount(const SubmissionEntry& entry) { return (entry.cdw12 & 0xFFFF) + 1; }

struct BlockRange {
  uint64_t first = 0;
  uint32_t blocks = 0;
};

BlockRange RangeAt(const std::vector<uint8_t>& list, uint32_t index) {
  BlockRange range;
  std::memcpy(&range.blocks, list.data() + index * kRangeSize + 4, sizeof range.blocks);
  std::memcpy(&range.first, list.data() + index * kRangeSize + 8, sizeof range.first);
  return range;
}

bool ZeroBlocks(StorageBackend& storage, uint64_t first, uint32_t blocks) {
  constexpr uint32_t kBlockSize = Controller::kBlockSize;
  if (uint8_t* const in_memory = storage.bytes(); in_memory != nullptr) {
    std::memset(in_memory + first * kBlockSize, 0, size_t{blocks} * kBlockSize);
    return true;
  }
  // Storage elsewhere gets zeros written, a stretch of blocks at a time.
  static const std::vector<uint8_t> zeros(kZeroStretchBlocks * kBlockSize);
  for (uint32_t done = 0; done < blocks;) {
    const uint32_t stretch = std::min(blocks - done, kZeroStretchBlocks);
    if (!storage.Write(first + done, std::span(zeros.data(), size_t{stretch} * kBlockSize))) return false;
    done += stretch;
  }
  return true;
}

}  // namespace

bool Controller::BlocksInRange(uint64_t first, uint64_t count) const {
  return first < block_count_ && count <= block_count_ - first;
}

Controller::Outcome Controller::ExecuteIoLocked(const SubmissionEntry& entry) {
  if ((entry.flags & 0xC3) != 0) return {Status::kInvalidField};  // fused, or a scatter-gather list
  const bool flush = entry.opcode == io::kFlush;
  if (entry.nsid != kNamespaceId && !(flush && entry.nsid == kAllNamespaces)) return {Status::kInvalidNamespace};
  switch (entry.opcode) {
    case io::kFlush: return {storage_.Flush() ? Status::kSuccess : Status::kInternalError};
    case io::kWrite: return ReadWriteLocked(entry, true);
    case io::kRead: return ReadWriteLocked(entry, false);
    case io::kWriteZeroes: return WriteZeroesLocked(entry);
    case io::kDatasetManagement: return DatasetManagementLocked(entry);
    default: return {Status::kInvalidOpcode};
  }
}

Controller::Outcome Controller::ReadWriteLocked(const SubmissionEntry& entry, bool write) {
  const uint64_t first = StartingBlock(entry);
  const uint32_t blocks = BlockCount(entry);
  const uint64_t bytes = uint64_t{blocks} * kBlockSize;
  if (bytes > kMaxTransferBytes) return {Status::kInvalidField};
  if (!BlocksInRange(first, blocks)) return {Status::kLbaOutOfRange};
  const auto length = static_cast<uint32_t>(bytes);
  const Status walked = WalkPrps(memory_, entry.prp1, entry.prp2, length, segments_);
  if (walked != Status::kSuccess) return {walked};

  const uint64_t offset = first * kBlockSize;
  uint8_t* const in_memory = storage_.bytes();
  Status status = Status::kSuccess;
  if (write) {
    // Memory-backed storage takes the data straight from the guest; a failed transfer may leave
    // part of the range written, as a failed write may on any disk.
    if (in_memory != nullptr) {
      status = CopyFromGuest(memory_, segments_, in_memory + offset);
    } else {
      bounce_.resize(length);
      status = CopyFromGuest(memory_, segments_, bounce_.data());
      if (status == Status::kSuccess && !storage_.Write(first, bounce_)) status = Status::kInternalError;
    }
    if (status == Status::kSuccess) {
      blocks_written_ += blocks;
      ++write_commands_;
    }
    return {status};
  }
  if (in_memory != nullptr) {
    status = CopyToGuest(memory_, segments_, in_memory + offset);
  } else {
    bounce_.resize(length);
    status = storage_.Read(first, bounce_) ? CopyToGuest(memory_, segments_, bounce_.data()) : Status::kInternalError;
  }
  if (status == Status::kSuccess) {
    blocks_read_ += blocks;
    ++read_commands_;
  }
  return {status};
}

Controller::Outcome Controller::WriteZeroesLocked(const SubmissionEntry& entry) {
  const uint64_t first = StartingBlock(entry);
  const uint32_t blocks = BlockCount(entry);
  if (!BlocksInRange(first, blocks)) return {Status::kLbaOutOfRange};
  if (!ZeroBlocks(storage_, first, blocks)) return {Status::kInternalError};
  return {};
}

Controller::Outcome Controller::DatasetManagementLocked(const SubmissionEntry& entry) {
  const uint32_t ranges = (entry.cdw10 & 0xFF) + 1;
  std::vector<uint8_t> list(ranges * kRangeSize);
  const Status walked = WalkPrps(memory_, entry.prp1, entry.prp2, static_cast<uint32_t>(list.size()), segments_);
  if (walked != Status::kSuccess) return {walked};
  const Status copied = CopyFromGuest(memory_, segments_, list.data());
  if (copied != Status::kSuccess) return {copied};
  for (uint32_t i = 0; i < ranges; ++i) {
    const BlockRange range = RangeAt(list, i);
    if (range.blocks != 0 && !BlocksInRange(range.first, range.blocks)) return {Status::kLbaOutOfRange};
  }
  // Deallocation is a hint that the storage may take or leave: the identify data promises
  // nothing about what a deallocated block reads as.
  if ((entry.cdw11 & kAttributeDeallocate) == 0) return {};
  for (uint32_t i = 0; i < ranges; ++i) {
    const BlockRange range = RangeAt(list, i);
    if (range.blocks != 0 && !storage_.Deallocate(range.first, range.blocks)) return {Status::kInternalError};
  }
  return {};
}

}  // namespace nvme
