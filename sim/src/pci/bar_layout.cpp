// Decoding probed BAR masks into sizes and types.
#include "pci/bar_layout.h"

#include "pci/pci_config_layout.h"

namespace hdvsim {
namespace {

uint64_t LowestSetBit(uint64_t value) noexcept { return value & (~value + 1); }

// The size a mask of address bits stands for when its ones run unbroken from the lowest one
// to the top bit of `top_mask`; 0 when they do not (or there is none).
uint64_t ContiguousSize(uint64_t address_bits, uint64_t top_mask) noexcept {
  const uint64_t size = LowestSetBit(address_bits);
  if (size == 0 || address_bits != (top_mask & ~(size - 1))) return 0;
  return size;
}

BarDecoding Refuse(uint32_t bar, uint32_t value) noexcept {
  BarDecoding refused;
  refused.valid = false;
  refused.bad_bar = bar;
  refused.bad_value = value;
  return refused;
}

}  // namespace

BarDecoding DecodeProbedBars(const ProbedBars& probed) noexcept {
  BarDecoding decoding;
  BarLayouts& layouts = decoding.layouts;
  for (uint32_t i = 0; i < probed.size(); ++i) {
    const uint32_t mask = probed[i];
    if (mask == 0) continue;
    BarLayout& bar = layouts[i];
    if ((mask & pci::kBarIo) != 0) {
      if ((mask & pci::kBarIoReserved) != 0) return Refuse(i, mask);
      uint32_t address_bits = mask & pci::kBarIoAddressMask;
      if (address_bits == 0) return Refuse(i, mask);
      if ((address_bits >> 16) == 0) address_bits |= 0xFFFF0000u;  // a decoder of 16 address bits
      bar.is_io = true;
      bar.size = ContiguousSize(address_bits, 0xFFFFFFFFu);
      if (bar.size == 0) return Refuse(i, mask);
      continue;
    }
    const uint32_t type = mask & pci::kBarTypeMask;
    if (type != pci::kBarType32 && type != pci::kBarType64) return Refuse(i, mask);
    bar.prefetchable = (mask & pci::kBarPrefetchable) != 0;
    if (type == pci::kBarType64) {
      if (i + 1 >= probed.size()) return Refuse(i, mask);
      const uint64_t wide = (uint64_t{probed[i + 1]} << 32) | (mask & pci::kBarMemoryAddressMask);
      bar.is_64bit = true;
      bar.size = ContiguousSize(wide, UINT64_MAX);
      if (bar.size == 0) return Refuse(i, mask);
      layouts[i + 1].is_upper_half = true;
      ++i;
      continue;
    }
    bar.size = ContiguousSize(mask & pci::kBarMemoryAddressMask, 0xFFFFFFFFu);
    if (bar.size == 0) return Refuse(i, mask);
  }
  return decoding;
}

}  // namespace hdvsim
