// A guest outside the simulator (a real VM reached through vfio-user) that owns a device's
// view of guest memory and interrupts while it is attached: HdvReadGuestMemory and the other
// guest-memory and interrupt entries of that device go to it instead of the simulated RAM and
// the interrupt record.
#pragma once

#include <cstdint>

#include "hdv/hdv_abi.h"

namespace hdvsim {

class ExternalGuest {
 public:
  virtual ~ExternalGuest() = default;
  virtual HRESULT ReadMemory(uint64_t gpa, uint32_t length, uint8_t* buffer) = 0;
  virtual HRESULT WriteMemory(uint64_t gpa, uint32_t length, const uint8_t* buffer) = 0;
  virtual HRESULT CreateAperture(uint64_t gpa, uint32_t length, bool write_protected, void** address) = 0;
  virtual HRESULT DestroyAperture(void* address) = 0;
  virtual HRESULT DeliverInterrupt(uint64_t address, uint32_t data) = 0;
};

}  // namespace hdvsim
