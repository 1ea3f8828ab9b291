// Decoding probed BAR masks into sizes and types.
#include "pci/bar_layout.h"

#include "pci/pci_config_layout.h"

namespace hdvsim {
namespace {

uint64_t LowestSetBit(uint64_t value) noexcept { return value & (~value + 1); }

}  // namespace

BarLayouts DecodeProbedBars(const std::array<uint32_t, HDV_PCI_BAR_COUNT>& probed) noexcept {
  BarLayouts layouts{};
  for (size_t i = 0; i < probed.size(); ++i) {
    const uint32_t mask = probed[i];
    if (mask == 0) continue;
    BarLayout& bar = layouts[i];
    if ((mask & pci::kBarIo) != 0) {
      bar.is_io = true;
      bar.size = LowestSetBit(mask & pci::kBarIoAddressMask);
      continue;
    }
    bar.prefetchable = (mask & pci::kBarPrefetchable) != 0;
    if ((mask & pci::kBarTypeMask) == pci::kBarType64) {
      if (i + 1 >= probed.size()) {
        bar = BarLayout{};
        continue;
      }
      const uint64_t wide = (uint64_t{probed[i + 1]} << 32) | (mask & pci::kBarMemoryAddressMask);
      bar.is_64bit = true;
      bar.size = LowestSetBit(wide);
      layouts[i + 1].is_upper_half = true;
      ++i;
      continue;
    }
    bar.size = LowestSetBit(mask & pci::kBarMemoryAddressMask);
  }
  return layouts;
}

}  // namespace hdvsim
