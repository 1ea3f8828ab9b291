// The BAR registers: composing a BAR from its address and type flags, raw writes, reads.
#include "config/config_space_layout.h"
#include "device/pci_device.h"

namespace libostrel {

namespace {

// The flags are ORed onto the caller's address, never masking a bit of it: a caller that
// passes low bits of its own gets them back. An I/O BAR has no memory type or
// prefetchable bit, so those flags are ignored for it.
constexpr uint32_t ComposeBar(bool is_io, bool prefetchable, bool is_64bit, uint32_t address) noexcept {
  if (is_io) return address | config_layout::kBarIoSpace;
  uint32_t value = address;
  if (prefetchable) value |= config_layout::kBarPrefetchable;
  if (is_64bit) value |= config_layout::kBarType64Bit;
  return value;
}

static_assert(ComposeBar(true, true, true, 0xC000) == 0xC001);
static_assert(ComposeBar(false, true, true, 0xFE000000) == 0xFE00000C);
static_assert(ComposeBar(false, false, true, 0x1003) == 0x1007);

}  // namespace

// An index above 5 names no register; the exports refuse it before calling here, and
// these operations ignore it rather than write a register the caller did not name.
void PciDevice::SetBaseAddress(uint8_t bar_index, uint8_t is_io, uint8_t prefetchable, uint8_t is_64bit,
                               uint32_t address) noexcept {
  if (!config_layout::IsBarIndex(bar_index)) return;
  SetConfigDWord(config_layout::BarOffset(bar_index),
                 ComposeBar(is_io != 0, prefetchable != 0, is_64bit != 0, address));
}

void PciDevice::SetBaseAddressRaw(uint8_t bar_index, uint32_t address) noexcept {
  if (!config_layout::IsBarIndex(bar_index)) return;
  SetConfigDWord(config_layout::BarOffset(bar_index), address);
}

uint32_t PciDevice::GetBaseAddress(uint8_t bar_index) noexcept {
  if (!config_layout::IsBarIndex(bar_index)) return 0;
  return GetConfigDWord(config_layout::BarOffset(bar_index));
}

}  // namespace libostrel
