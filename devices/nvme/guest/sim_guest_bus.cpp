// SimGuestBus: register accesses, guest RAM and bounded waits through the simulator.
#include "sim_guest_bus.h"

#include <thread>

namespace nvme_test {

// A failed read answers all ones, as on a real bus.
uint32_t SimGuestBus::Read32(uint64_t offset) {
  uint32_t value = 0xFFFFFFFF;
  HdvSimBarRead(device_, 0, offset, sizeof value, &value);
  return value;
}

uint64_t SimGuestBus::Read64(uint64_t offset) {
  uint64_t value = ~0ull;
  HdvSimBarRead(device_, 0, offset, sizeof value, &value);
  return value;
}

void SimGuestBus::Write32(uint64_t offset, uint32_t value) { HdvSimBarWrite(device_, 0, offset, sizeof value, &value); }
void SimGuestBus::Write64(uint64_t offset, uint64_t value) { HdvSimBarWrite(device_, 0, offset, sizeof value, &value); }
void SimGuestBus::RamRead(uint64_t address, void* out, uint32_t length) { HdvSimGuestRamRead(address, length, out); }
void SimGuestBus::RamWrite(uint64_t address, const void* in, uint32_t length) {
  HdvSimGuestRamWrite(address, length, in);
}
uint64_t SimGuestBus::RamSize() const { return HdvSimGuestRamSize(); }

bool SimGuestBus::WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + deadline_;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace nvme_test
