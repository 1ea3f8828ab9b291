// Controller: the NVM command set (Read, Write, Flush, Write Zeroes, Dataset Management).
#include <cstring>
#include <vector>

#include "controller.h"

namespace nvme {
namespace {

constexpr uint32_t kNamespaceId = 1;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
constexpr uint32_t kRangeSize = 16;  // a Dataset Management range: attributes, length, first block

constexpr uint64_t StartingBlock(const SubmissionEntry& entry) { return uint64_t{entry.cdw11} << 32 | entry.cdw10; }
constexpr uint32_t BlockCount(const SubmissionEntry& entry) { return (entry.cdw12 & 0xFFFF) + 1; }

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
      if (status == Status::kSuccess && !storage_.Write(offset, bounce_.data(), length)) status = Status::kInternalError;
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
    status = storage_.Read(offset, bounce_.data(), length) ? CopyToGuest(memory_, segments_, bounce_.data())
                                                           : Status::kInternalError;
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
  if (!storage_.Zero(first * kBlockSize, uint64_t{blocks} * kBlockSize)) return {Status::kInternalError};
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
    uint32_t blocks = 0;
    uint64_t first = 0;
    std::memcpy(&blocks, list.data() + i * kRangeSize + 4, sizeof blocks);
    std::memcpy(&first, list.data() + i * kRangeSize + 8, sizeof first);
    if (blocks != 0 && !BlocksInRange(first, blocks)) return {Status::kLbaOutOfRange};
  }
  // Deallocation is a hint; the blocks keep their data, which the identify data allows by not
  // promising what a deallocated block reads as.
  return {};
}

}  // namespace nvme
