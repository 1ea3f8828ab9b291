// Bar: a BAR declaration (memory 32/64-bit, prefetchable, I/O; size a power of two), and its
// encoding as the sizing masks the library reports to HDV as the probed BARs.
#pragma once

#include <libostrel/libostrel.h>

#include <array>
#include <cstdint>
#include <span>

#include "status.h"

namespace libostrel::kit {

/// One BAR of a function, as ConfigSpace::DeclareBars takes it; build it with the factories below.
struct Bar {
  /// What the BAR decodes.
  enum class Kind : uint8_t { Memory32, Memory64, Io };

  uint8_t index = 0;           ///< 0 to 5
  Kind kind = Kind::Memory32;  ///< memory (32- or 64-bit address) or I/O
  uint64_t size = 0;           ///< bytes, a power of two
  bool prefetchable = false;   ///< memory BARs only

  /// A memory BAR decoding a 32-bit address.
  static constexpr Bar Memory32(uint8_t index, uint64_t size, bool prefetchable = false) {
    return {index, Kind::Memory32, size, prefetchable};
  }
  /// Takes the register at index + 1 as its upper half.
  static constexpr Bar Memory64(uint8_t index, uint64_t size, bool prefetchable = false) {
    return {index, Kind::Memory64, size, prefetchable};
  }
  /// An I/O BAR (4 to 256 bytes).
  static constexpr Bar Io(uint8_t index, uint64_t size) { return {index, Kind::Io, size, false}; }
};

/// The values of the six BAR registers, BAR 0 first.
using BarRegisters = std::array<uint32_t, LIBOSTREL_BAR_COUNT>;

namespace detail {

constexpr bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// PCI's limits: memory BARs of 16 bytes at least (32-bit ones up to 2 GiB), I/O BARs of 4 to 256.
constexpr bool SizeFits(const Bar& bar) {
  if (!IsPowerOfTwo(bar.size)) return false;
  switch (bar.kind) {
    case Bar::Kind::Memory32: return bar.size >= 16 && bar.size <= (uint64_t{1} << 31);
    case Bar::Kind::Memory64: return bar.size >= 16 && bar.size <= (uint64_t{1} << 63);
    case Bar::Kind::Io: return bar.size >= 4 && bar.size <= 256 && !bar.prefetchable;
  }
  return false;
}

}  // namespace detail

/// The six register values for these BARs (unlisted ones 0: not implemented). KitBadBar for an
/// index past 5, a 64-bit BAR at 5, a size PCI cannot express, or two BARs on one register.
inline Result<BarRegisters> EncodeBars(std::span<const Bar> bars) {
  BarRegisters registers{};
  std::array<bool, LIBOSTREL_BAR_COUNT> taken{};
  for (const Bar& bar : bars) {
    const bool wide = bar.kind == Bar::Kind::Memory64;
    if (bar.index >= LIBOSTREL_BAR_COUNT || (wide && bar.index + 1 >= LIBOSTREL_BAR_COUNT)) return Code::KitBadBar;
    if (!detail::SizeFits(bar) || taken[bar.index] || (wide && taken[bar.index + 1u])) return Code::KitBadBar;
    const uint64_t mask = ~(bar.size - 1);
    const uint32_t prefetch = bar.prefetchable ? 0x8u : 0u;
    switch (bar.kind) {
      case Bar::Kind::Memory32: registers[bar.index] = (static_cast<uint32_t>(mask) & ~0xFu) | prefetch; break;
      case Bar::Kind::Memory64:
        registers[bar.index] = (static_cast<uint32_t>(mask) & ~0xFu) | 0x4u | prefetch;
        registers[bar.index + 1u] = static_cast<uint32_t>(mask >> 32);
        taken[bar.index + 1u] = true;
        break;
      case Bar::Kind::Io: registers[bar.index] = (static_cast<uint32_t>(mask) & ~0x3u) | 0x1u; break;
    }
    taken[bar.index] = true;
  }
  return registers;
}

}  // namespace libostrel::kit
