// PRP walking and the copies along the walked segments.
#include "prp.h"

#include <algorithm>

namespace nvme {
namespace {

constexpr uint64_t kPageOffsetMask = kPageSize - 1;
constexpr uint64_t kEntriesPerPage = kPageSize / sizeof(uint64_t);

void Append(std::vector<GuestSegment>& segments, uint64_t address, uint32_t length) {
  if (!segments.empty()) {
    GuestSegment& last = segments.back();
    if (last.address + last.length == address) {
      last.length += length;
      return;
    }
  }
  segments.push_back({address, length});
}

}  // namespace

Status WalkPrps(GuestMemory& memory, uint64_t prp1, uint64_t prp2, uint32_t length,
                std::vector<GuestSegment>& segments) {
  segments.clear();
  if (length == 0) return Status::kSuccess;
  if ((prp1 & 3) != 0) return Status::kInvalidPrpOffset;
  const auto first = static_cast<uint32_t>(std::min<uint64_t>(length, kPageSize - (prp1 & kPageOffsetMask)));
  Append(segments, prp1, first);
  uint32_t remaining = length - first;
  if (remaining == 0) return Status::kSuccess;

  if (remaining <= kPageSize) {
    if ((prp2 & kPageOffsetMask) != 0) return Status::kInvalidPrpOffset;
    Append(segments, prp2, remaining);
    return Status::kSuccess;
  }

  // PRP2 points into a list of page addresses; a list page's last entry, when more pages are
  // still to come, points to the next list page instead.
  if ((prp2 & 7) != 0) return Status::kInvalidPrpOffset;
  uint64_t list = prp2;
  uint64_t pages_left = (remaining + kPageSize - 1) / kPageSize;
  uint64_t entries[kEntriesPerPage];
  while (pages_left > 0) {
    const uint64_t room = kEntriesPerPage - (list & kPageOffsetMask) / sizeof(uint64_t);
    const bool chains = pages_left > room;
    const uint64_t to_read = chains ? room : pages_left;
    if (!memory.Read(list, entries, to_read * sizeof(uint64_t))) return Status::kDataTransferError;
    const uint64_t data_entries = chains ? room - 1 : to_read;
    for (uint64_t i = 0; i < data_entries; ++i) {
      if ((entries[i] & kPageOffsetMask) != 0) return Status::kInvalidPrpOffset;
      const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(remaining, kPageSize));
      Append(segments, entries[i], chunk);
      remaining -= chunk;
    }
    pages_left -= data_entries;
    if (chains) {
      list = entries[room - 1];
      if ((list & kPageOffsetMask) != 0) return Status::kInvalidPrpOffset;
    }
  }
  return Status::kSuccess;
}

Status CopyToGuest(GuestMemory& memory, const std::vector<GuestSegment>& segments, const uint8_t* source) {
  for (const GuestSegment& segment : segments) {
    if (!memory.Write(segment.address, source, segment.length)) return Status::kDataTransferError;
    source += segment.length;
  }
  return Status::kSuccess;
}

Status CopyFromGuest(GuestMemory& memory, const std::vector<GuestSegment>& segments, uint8_t* destination) {
  for (const GuestSegment& segment : segments) {
    if (!memory.Read(segment.address, destination, segment.length)) return Status::kDataTransferError;
    destination += segment.length;
  }
  return Status::kSuccess;
}

}  // namespace nvme
