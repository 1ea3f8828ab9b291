// GuestBus: what a scripted NVMe driver needs from the machine it runs in.
#pragma once

#include <cstdint>
#include <functional>

namespace nvme_test {

// The guest side of one controller: BAR 0 accesses, guest RAM, and waiting for the device.
// One implementation drives the controller core directly, another the device in the simulator.
class GuestBus {
 public:
  virtual ~GuestBus() = default;
  virtual uint32_t Read32(uint64_t offset) = 0;
  virtual uint64_t Read64(uint64_t offset) = 0;
  virtual void Write32(uint64_t offset, uint32_t value) = 0;
  virtual void Write64(uint64_t offset, uint64_t value) = 0;
  virtual void RamRead(uint64_t address, void* out, uint32_t length) = 0;
  virtual void RamWrite(uint64_t address, const void* in, uint32_t length) = 0;
  virtual uint64_t RamSize() const = 0;
  // True once `done` holds; gives the device time to work (a bounded wait where it runs on its
  // own thread, one processing pass where the test runs it).
  virtual bool WaitUntil(const std::function<bool()>& done) = 0;
};

}  // namespace nvme_test
