// RegisterMap: the registers of an intercepted BAR as a table (offset, width, reset value, access
// kind, hooks), answering guest accesses of any width and alignment by one rule.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <span>

#include "status.h"

namespace libostrel::kit {

/// What a guest write does to a register.
enum class Access : uint8_t {
  ReadOnly,         ///< writes are dropped
  ReadWrite,        ///< writes replace the bytes written
  WriteOneToClear,  ///< each 1 written clears that bit
  WriteOneToSet,    ///< each 1 written sets that bit
  WriteOnly,        ///< reads answer 0; writes go to the hook only (doorbells, acknowledgements)
};

/// One guest write as one register sees it: the bytes written in their places, and which bytes.
struct RegisterWrite {
  uint64_t value = 0;  ///< the bytes written, at their places in the register
  uint64_t mask = 0;   ///< 0xFF at each byte written
};

/// One register of a RegisterMap.
struct Register {
  uint64_t offset = 0;                ///< in the BAR
  uint8_t width = 4;                  ///< 1, 2, 4 or 8 bytes, aligned to it
  uint64_t reset = 0;                 ///< the value at Declare and Reset
  Access access = Access::ReadWrite;  ///< what a guest write does
  /// The value a guest read sees, from the stored one (a live counter, a read side effect).
  std::function<uint64_t(uint64_t stored)> on_read;
  /// Runs after the access kind has updated the stored value (not for ReadOnly registers).
  std::function<void(const RegisterWrite& write, uint64_t stored)> on_write;
};

/// The access rule: an access of any length at any offset is split by register. Each register it
/// touches sees one read or one write of the bytes that fall inside it (a partial write changes
/// only those bytes, as its access kind says); bytes no register holds read as all ones and take no
/// writes. Each touched register's hook runs once per access, in offset order.
///
/// Not synchronised: the owner calls it under its own lock, and hooks run inside that call (a hook
/// may Get and Set registers of the same map).
class RegisterMap {
 public:
  /// KitRegisterMisaligned for a width other than 1, 2, 4, 8 or an offset not aligned to it;
  /// KitRegisterOverlap for bytes another register holds.
  Status Declare(Register spec) {
    const uint8_t w = spec.width;
    if ((w != 1 && w != 2 && w != 4 && w != 8) || spec.offset % w != 0) return Code::KitRegisterMisaligned;
    auto next = registers_.lower_bound(spec.offset);
    if (next != registers_.end() && next->first < spec.offset + w) return Code::KitRegisterOverlap;
    if (next != registers_.begin() && Ends(*std::prev(next)) > spec.offset) return Code::KitRegisterOverlap;
    spec.reset &= WidthMask(w);
    const uint64_t offset = spec.offset;
    const uint64_t reset = spec.reset;
    registers_.emplace(offset, Entry{std::move(spec), reset});
    return Code::Success;
  }

  /// A guest read of out.size() bytes at offset.
  void Read(uint64_t offset, std::span<uint8_t> out) {
    std::memset(out.data(), 0xFF, out.size());
    ForEachTouched(offset, out.size(), [&](Entry& reg, uint32_t first, uint32_t count, size_t at) {
      uint64_t value = 0;
      if (reg.spec.access != Access::WriteOnly) value = reg.spec.on_read ? reg.spec.on_read(reg.value) : reg.value;
      for (uint32_t i = 0; i < count; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * (first + i)));
    });
  }

  /// A guest write of in at offset.
  void Write(uint64_t offset, std::span<const uint8_t> in) {
    ForEachTouched(offset, in.size(), [&](Entry& reg, uint32_t first, uint32_t count, size_t at) {
      RegisterWrite write;
      for (uint32_t i = 0; i < count; ++i) {
        write.value |= uint64_t{in[at + i]} << (8 * (first + i));
        write.mask |= uint64_t{0xFF} << (8 * (first + i));
      }
      switch (reg.spec.access) {
        case Access::ReadOnly: return;
        case Access::ReadWrite: reg.value = (reg.value & ~write.mask) | write.value; break;
        case Access::WriteOneToClear: reg.value &= ~write.value; break;
        case Access::WriteOneToSet: reg.value |= write.value; break;
        case Access::WriteOnly: break;
      }
      if (reg.spec.on_write) reg.spec.on_write(write, reg.value);
    });
  }

  /// The stored value of the register at offset (0 if none), without hooks.
  uint64_t Get(uint64_t offset) const {
    const auto it = registers_.find(offset);
    return it == registers_.end() ? 0 : it->second.value;
  }
  /// Stores value (cut to the register's width) whatever the access kind, without hooks; the
  /// device's own side of a register. Nothing for an offset where no register starts.
  void Set(uint64_t offset, uint64_t value) {
    const auto it = registers_.find(offset);
    if (it != registers_.end()) it->second.value = value & WidthMask(it->second.spec.width);
  }
  /// Every register back to its reset value.
  void Reset() {
    for (auto& [offset, reg] : registers_) reg.value = reg.spec.reset;
  }

 private:
  struct Entry {
    Register spec;
    uint64_t value;
  };

  static constexpr uint64_t WidthMask(uint8_t width) { return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }
  static uint64_t Ends(const std::pair<const uint64_t, Entry>& reg) { return reg.first + reg.second.spec.width; }

  // Calls visit(register, first byte inside it, byte count, index in the access) for each
  // register the access [offset, offset + length) touches.
  template <typename Visit>
  void ForEachTouched(uint64_t offset, size_t length, Visit&& visit) {
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    auto it = registers_.upper_bound(offset);
    if (it != registers_.begin() && Ends(*std::prev(it)) > offset) --it;
    for (; it != registers_.end() && it->first < end; ++it) {
      const uint64_t from = it->first > offset ? it->first : offset;
      const uint64_t to = Ends(*it) < end ? Ends(*it) : end;
      visit(it->second, static_cast<uint32_t>(from - it->first), static_cast<uint32_t>(to - from),
            static_cast<size_t>(from - offset));
    }
  }

  std::map<uint64_t, Entry> registers_;
};

}  // namespace libostrel::kit
