// The controller core's guest memory and interrupts, reached through the device kit, and its clock.
#pragma once

#include <libostrel/kit/kit.h>

#include <chrono>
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

// A vector becomes the message the guest programmed for it: its MSI-X table entry while the guest
// has MSI-X enabled (held pending while masked), else its MSI message. Under MSI a vector above
// those the guest enabled folds onto them (the guest gave the function fewer than it offered, and
// the low bits of the data are all the function may change); nothing goes out while MSI and
// MSI-X or bus mastering are off.
class KitInterrupts final : public InterruptLine {
 public:
  explicit KitInterrupts(libostrel::kit::Msi msi) : msi_(msi) {}
  void Signal(uint16_t vector) override;

 private:
  libostrel::kit::Msi msi_;
};

// The steady clock, in microseconds since its own epoch, so that a time the controller names
// converts back to a std::chrono::steady_clock time point for the worker to wait until.
class SteadyClock final : public Clock {
 public:
  uint64_t Microseconds() override {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
  }
  static std::chrono::steady_clock::time_point FromMicroseconds(uint64_t microseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(microseconds)));
  }
};

}  // namespace nvme
