// SimGuestBus: the guest side of an NVMe function in the HDV simulator, for the scripted driver.
#pragma once

#include <chrono>

#include "guest_bus.h"
#include "hdvsim.h"

namespace nvme_test {

// BAR 0 accesses and guest RAM through the simulator's control API. The device runs commands on
// its own thread, so waiting polls until the condition holds or the deadline passes.
class SimGuestBus final : public GuestBus {
 public:
  explicit SimGuestBus(HDV_DEVICE device, std::chrono::milliseconds deadline = std::chrono::seconds(20))
      : device_(device), deadline_(deadline) {}

  uint32_t Read32(uint64_t offset) override;
  uint64_t Read64(uint64_t offset) override;
  void Write32(uint64_t offset, uint32_t value) override;
  void Write64(uint64_t offset, uint64_t value) override;
  void RamRead(uint64_t address, void* out, uint32_t length) override;
  void RamWrite(uint64_t address, const void* in, uint32_t length) override;
  uint64_t RamSize() const override;
  bool WaitUntil(const std::function<bool()>& done) override;
  // How long a wait lasts from now on.
  void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

 private:
  HDV_DEVICE device_;
  std::chrono::milliseconds deadline_;
};

}  // namespace nvme_test
