// PRP walking: the guest memory that a command's PRP1/PRP2 (and any PRP lists) describe.
#pragma once

#include <cstdint>
#include <vector>

#include "commands.h"
#include "guest_port.h"

namespace nvme {

struct GuestSegment {
  uint64_t address;
  uint32_t length;
  friend bool operator==(const GuestSegment&, const GuestSegment&) = default;
};

// Fills segments with the guest ranges, in order, that hold `length` bytes of a command's data:
// PRP1 at any dword offset up to the end of its page, then PRP2 as the second page or as a
// pointer to a PRP list whose last entry chains to the next list page. Adjacent pages merge
// into one segment. Answers kInvalidPrpOffset for a misaligned entry and kDataTransferError
// when a list cannot be read; segments are then incomplete.
Status WalkPrps(GuestMemory& memory, uint64_t prp1, uint64_t prp2, uint32_t length, std::vector<GuestSegment>& segments);

// Copies between a host buffer and the segments, in order. kDataTransferError when guest
// memory refuses a segment.
Status CopyToGuest(GuestMemory& memory, const std::vector<GuestSegment>& segments, const uint8_t* source);
Status CopyFromGuest(GuestMemory& memory, const std::vector<GuestSegment>& segments, uint8_t* destination);

}  // namespace nvme
