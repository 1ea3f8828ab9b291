// The guest's view of the six BAR registers (configuration offsets 0x10 to 0x27), emulated from
// the probed sizing masks the way a PCI function's registers behave, so the device never sees
// the guest's sizing and address writes.
#pragma once

#include <array>
#include <cstdint>

#include "pci/bar_layout.h"

namespace hdvsim {

class BarRegisters {
 public:
  // No BAR implemented: every register reads 0 and ignores writes.
  BarRegisters() noexcept = default;
  // Registers after reset: each holds its type bits and address 0. `layouts` must be the valid
  // decoding of `probed`.
  BarRegisters(const ProbedBars& probed, const BarLayouts& layouts) noexcept;

  // Whether a configuration access of `length` bytes at `offset` touches the BAR registers.
  static bool Touches(uint32_t offset, uint32_t length) noexcept;

  // Byte-wise access to [offset, offset + length) of the configuration space: the bytes inside
  // 0x10..0x27 are answered or taken here, the others are left alone (read: untouched). A
  // write keeps only the address bits the BAR decodes; the type bits stay, so writing all ones
  // reads back the sizing mask.
  void Read(uint32_t offset, uint32_t length, uint8_t* data) const noexcept;
  void Write(uint32_t offset, uint32_t length, const uint8_t* data) noexcept;
  // The dword at an offset of a BAR register (offset & ~3 is 0x10 to 0x24).
  uint32_t ReadDword(uint32_t offset) const noexcept;
  void WriteDword(uint32_t offset, uint32_t value) noexcept;

  // The address a BAR decodes now (both halves of a 64-bit BAR), without the type bits.
  uint64_t Address(uint32_t bar) const noexcept;

 private:
  std::array<uint32_t, HDV_PCI_BAR_COUNT> values_{};    // what each register reads
  std::array<uint32_t, HDV_PCI_BAR_COUNT> writable_{};  // the address bits a write may change
  BarLayouts layouts_{};
};

}  // namespace hdvsim
