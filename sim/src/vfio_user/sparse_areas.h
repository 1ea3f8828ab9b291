// Which section-backed ranges of a BAR a vfio-user client is given to map, as VFIO's sparse
// mmap areas of the BAR's region. A region's reply carries one file, so only the ranges of one
// section that lie in the BAR as they lie in the section (the same section offset less BAR
// offset) can be areas of the same region; the rest stay on messages. A range is an area only
// if its memory is writable (a region maps read-write), and its section's file only if no
// client can cut it short under the host's views (F_SEAL_SHRINK) and the chosen ranges cover it
// whole, so the file holds nothing the guest is not given anyway. Ranges that cover one file
// in one placement lie end to end, so the BAR has at most one area.
#pragma once

#include <linux/vfio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vfio_user/unique_fd.h"

namespace hdvsim::vfio_user {

// One writable section-backed range, in bytes, with a descriptor of its section's file.
struct SectionPiece {
  uint64_t bar_offset;
  uint64_t length;
  uint64_t file_offset;
  UniqueFd file;
};

struct MappableAreas {
  UniqueFd file;  // absent: nothing in the BAR is mappable
  // Where byte 0 of the region would lie in the file, modulo 2^64: an area's file offset is
  // region_offset + area.offset, which the client computes the same way (as a signed offset,
  // so a section placed deeper in the BAR than in its file gives a "negative" region offset).
  uint64_t region_offset = 0;
  std::vector<vfio_region_sparse_mmap_area> areas;  // the chosen ranges, joined end to end
};

// The group of pieces (same file, same placement) holding the most bytes among those that
// qualify; ties go to the group that starts lowest in the BAR.
MappableAreas ChooseMappableAreas(std::vector<SectionPiece> pieces, uint64_t bar_size);

}  // namespace hdvsim::vfio_user
