// First-fit placement of BARs in the guest-physical windows.
#include "vm/guest_address_space.h"

namespace hdvsim {
namespace {

// value rounded up to a multiple of alignment (a power of two); 0 on overflow.
uint64_t AlignUp(uint64_t value, uint64_t alignment) noexcept {
  const uint64_t aligned = (value + alignment - 1) & ~(alignment - 1);
  return aligned < value ? 0 : aligned;
}

}  // namespace

GuestAddressSpace::Window& GuestAddressSpace::Of(BarWindow window) noexcept {
  switch (window) {
    case BarWindow::kMmio32: return mmio32_;
    case BarWindow::kMmio64: return mmio64_;
    case BarWindow::kIo: break;
  }
  return io_;
}

uint64_t GuestAddressSpace::Allocate(BarWindow which, uint64_t size) {
  if (size == 0) return 0;
  Window& window = Of(which);
  uint64_t candidate = AlignUp(window.base, size);
  for (const auto& [start, length] : window.used) {
    if (candidate == 0 || candidate > window.limit || size > window.limit - candidate) return 0;
    if (candidate + size <= start) break;
    if (start + length > candidate) candidate = AlignUp(start + length, size);
  }
  if (candidate == 0 || candidate > window.limit || size > window.limit - candidate) return 0;
  window.used.emplace(candidate, size);
  return candidate;
}

void GuestAddressSpace::Release(BarWindow window, uint64_t address) noexcept { Of(window).used.erase(address); }

void GuestAddressSpace::Clear() noexcept {
  mmio32_.used.clear();
  mmio64_.used.clear();
  io_.used.clear();
}

}  // namespace hdvsim
