// GuestDriver: the guest's side of the sample device, played through the simulator's control API.
#pragma once

#include <cstdint>
#include <vector>

#include "hdvsim.h"

namespace demo {

// What a driver in the VM would do to the device: configuration cycles (by the simulator's
// enumeration), register accesses to BAR 0, and reads and writes of the BAR 2 window.
class GuestDriver {
 public:
  explicit GuestDriver(HDV_DEVICE device) : device_(device) {}

  HRESULT Enumerate(HdvSimEnumeration& out) const { return HdvSimEnumerate(device_, &out); }
  HRESULT ProgramMsi(uint64_t address, uint32_t data) const { return HdvSimProgramMsi(device_, address, data); }

  // A 4-byte register access; a failed read answers all ones, as on a real bus.
  uint32_t ReadRegister(uint64_t offset) const;
  HRESULT WriteRegister(uint64_t offset, uint32_t value) const;
  // An 8-byte access, e.g. a DMA address in one go.
  HRESULT WriteRegister64(uint64_t offset, uint64_t value) const;

  // Copies a stretch of a BAR with the widest aligned accesses (8, 4, 2 or 1 bytes).
  HRESULT ReadBar(uint32_t bar, uint64_t offset, std::vector<uint8_t>& out) const;
  HRESULT WriteBar(uint32_t bar, uint64_t offset, const std::vector<uint8_t>& bytes) const;

 private:
  HDV_DEVICE device_;
};

}  // namespace demo
