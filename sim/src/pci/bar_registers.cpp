// Emulated BAR registers.
#include "pci/bar_registers.h"

#include "pci/pci_config_layout.h"

namespace hdvsim {
namespace {

constexpr uint32_t kFirstByte = pci::kBar0;
constexpr uint32_t kEndByte = pci::kBarEnd;

}  // namespace

BarRegisters::BarRegisters(const ProbedBars& probed, const BarLayouts& layouts) noexcept : layouts_(layouts) {
  for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) {
    const BarLayout& layout = layouts[i];
    if (layout.is_upper_half) {
      writable_[i] = probed[i];
    } else if (layout.size != 0) {
      const uint32_t address_mask = layout.is_io ? pci::kBarIoAddressMask : pci::kBarMemoryAddressMask;
      writable_[i] = probed[i] & address_mask;
      values_[i] = probed[i] & ~address_mask;
    }
  }
}

bool BarRegisters::Touches(uint32_t offset, uint32_t length) noexcept {
  return length != 0 && offset < kEndByte && uint64_t{offset} + length > kFirstByte;
}

void BarRegisters::Read(uint32_t offset, uint32_t length, uint8_t* data) const noexcept {
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at < kFirstByte || at >= kEndByte) continue;
    data[i] = static_cast<uint8_t>(ReadDword(static_cast<uint32_t>(at)) >> (8 * (at % 4)));
  }
}

void BarRegisters::Write(uint32_t offset, uint32_t length, const uint8_t* data) noexcept {
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at < kFirstByte || at >= kEndByte) continue;
    const auto dword = static_cast<uint32_t>(at);
    const uint32_t shift = 8 * (dword % 4);
    WriteDword(dword, (ReadDword(dword) & ~(0xFFu << shift)) | (uint32_t{data[i]} << shift));
  }
}

uint32_t BarRegisters::ReadDword(uint32_t offset) const noexcept { return values_[(offset - kFirstByte) / 4]; }

void BarRegisters::WriteDword(uint32_t offset, uint32_t value) noexcept {
  const uint32_t bar = (offset - kFirstByte) / 4;
  values_[bar] = (values_[bar] & ~writable_[bar]) | (value & writable_[bar]);
}

uint64_t BarRegisters::Address(uint32_t bar) const noexcept {
  const BarLayout& layout = layouts_[bar];
  if (layout.size == 0) return 0;
  const uint64_t low = values_[bar] & writable_[bar];
  return layout.is_64bit ? (uint64_t{values_[bar + 1]} << 32) | low : low;
}

}  // namespace hdvsim
