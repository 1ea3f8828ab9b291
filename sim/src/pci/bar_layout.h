// Decoding the six probed BAR values (sizing masks) into sizes and types.
#pragma once

#include <array>
#include <cstdint>

#include "hdv_abi.h"

namespace hdvsim {

struct BarLayout {
  uint64_t size = 0;  // 0: not implemented, or the upper half of a 64-bit BAR
  bool is_io = false;
  bool is_64bit = false;
  bool prefetchable = false;
  bool is_upper_half = false;  // holds the high mask of the BAR below it
};

using BarLayouts = std::array<BarLayout, HDV_PCI_BAR_COUNT>;

// Reads each value as the register read back after all ones were written: the lowest set
// address bit gives the size; a 64-bit BAR takes the next value as its upper mask. A 64-bit
// type in the last BAR, which has no upper half, reads as not implemented.
BarLayouts DecodeProbedBars(const std::array<uint32_t, HDV_PCI_BAR_COUNT>& probed) noexcept;

}  // namespace hdvsim
