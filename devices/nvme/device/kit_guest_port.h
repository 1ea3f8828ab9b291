// The controller core's guest memory and interrupts, reached through the device kit.
#pragma once

#include <libostrel/kit/kit.h>

#include <memory>

#include "guest_port.h"

namespace nvme {

// DMA by the library's guest-memory calls; queue rings mapped as apertures when allowed.
class KitGuestMemory final : public GuestMemory {
 public:
  KitGuestMemory(libostrel::kit::GuestMemory memory, bool map) : memory_(memory), map_(map) {}
  bool Read(uint64_t address, void* out, size_t length) override;
  bool Write(uint64_t address, const void* in, size_t length) override;
  std::unique_ptr<GuestMapping> Map(uint64_t address, size_t length) override;

 private:
  libostrel::kit::GuestMemory memory_;
  const bool map_;
};

// A vector becomes the message the guest programmed for it. A vector above those the guest
// enabled folds onto them (the guest gave the function fewer than it offered, and the low bits of
// the data are all the function may change); nothing goes out while MSI or bus mastering is off.
class KitInterrupts final : public InterruptLine {
 public:
  explicit KitInterrupts(libostrel::kit::Msi msi) : msi_(msi) {}
  void Signal(uint16_t vector) override;

 private:
  libostrel::kit::Msi msi_;
};

}  // namespace nvme
