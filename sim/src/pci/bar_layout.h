// Decoding the six probed BAR values (sizing masks) into sizes and types, as PCI reads them.
#pragma once

#include <array>
#include <cstdint>

#include "hdv/hdv_abi.h"

namespace hdvsim {

using ProbedBars = std::array<uint32_t, HDV_PCI_BAR_COUNT>;

struct BarLayout {
  uint64_t size = 0;  // 0: not implemented, or the upper half of a 64-bit BAR
  bool is_io = false;
  bool is_64bit = false;
  bool prefetchable = false;
  bool is_upper_half = false;  // holds the high mask of the BAR below it
};

using BarLayouts = std::array<BarLayout, HDV_PCI_BAR_COUNT>;

// The outcome of decoding: the layouts, or the first BAR whose value is no sizing mask.
struct BarDecoding {
  BarLayouts layouts{};
  bool valid = true;
  uint32_t bad_bar = 0;
  uint32_t bad_value = 0;
};

// Reads each value as the register read back after all ones were written: 0 is a BAR that is
// not implemented; otherwise the address bits (above bit 3 for memory, bit 1 for I/O) must be
// contiguous ones from the size up to the top of the register, a 64-bit BAR's through the next
// value, its upper mask. An I/O BAR may leave bits 31:16 zero (a 16-bit decoder). Refused: a
// value with a hole in its ones or no ones at all (a size written instead of a mask), a
// reserved memory type (01 or 11), the reserved I/O bit 1 set, and a 64-bit BAR in BAR 5.
BarDecoding DecodeProbedBars(const ProbedBars& probed) noexcept;

}  // namespace hdvsim
