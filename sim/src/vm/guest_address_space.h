// The guest-physical windows BARs are placed in, above guest RAM, with addresses handed back
// when a device is powered off, re-enumerated or cut off, so a long run of reboots never
// exhausts a window.
#pragma once

#include <cstdint>
#include <map>

namespace hdvsim {

enum class BarWindow { kMmio32, kMmio64, kIo };

class GuestAddressSpace {
 public:
  // The lowest free address of the window aligned to size (a power of two); 0 when none is left.
  uint64_t Allocate(BarWindow window, uint64_t size);
  void Release(BarWindow window, uint64_t address) noexcept;
  void Clear() noexcept;

 private:
  struct Window {
    uint64_t base;
    uint64_t limit;
    std::map<uint64_t, uint64_t> used;  // start -> size
  };
  Window& Of(BarWindow window) noexcept;

  Window mmio32_{0xC0000000ull, 0xFEC00000ull, {}};
  Window mmio64_{0x8000000000ull, 0x100000000000ull, {}};
  Window io_{0x1000, 0x10000, {}};
};

}  // namespace hdvsim
