// KitGuestMemory and KitInterrupts: the core's ports over the kit's guest memory, MSI and MSI-X.
#include "kit_guest_port.h"

#include <span>

namespace nvme {
namespace {

class ApertureMapping final : public GuestMapping {
 public:
  explicit ApertureMapping(libostrel::kit::Aperture aperture) : aperture_(std::move(aperture)) {}
  uint8_t* data() override { return aperture_.bytes().data(); }

 private:
  libostrel::kit::Aperture aperture_;
};

}  // namespace

bool KitGuestMemory::Read(uint64_t address, void* out, size_t length) {
  return memory_.Read(address, std::span<uint8_t>(static_cast<uint8_t*>(out), length)).ok();
}

bool KitGuestMemory::Write(uint64_t address, const void* in, size_t length) {
  return memory_.Write(address, std::span<const uint8_t>(static_cast<const uint8_t*>(in), length)).ok();
}

std::unique_ptr<GuestMapping> KitGuestMemory::Map(uint64_t address, size_t length) {
  if (!map_) return nullptr;
  auto aperture = memory_.Map(address, static_cast<uint32_t>(length));
  if (!aperture.ok()) return nullptr;
  return std::make_unique<ApertureMapping>(std::move(aperture).value());
}

void KitInterrupts::Signal(uint16_t vector) {
  // MSI-X has an entry per vector the completion queues may name; a masked one is left pending.
  if (const auto msix = msi_.ReadMsix(); msix.ok() && msix->enabled) {
    (void)msi_.SignalMsix(*msix, vector);
    return;
  }
  const auto state = msi_.Read();
  if (!state.ok()) return;
  // Signal itself refuses when MSI or bus mastering is off; a refused interrupt is simply not
  // sent, as a function does with its interrupts disabled.
  (void)msi_.Signal(*state, vector & (state->vectors - 1));
}

}  // namespace nvme
