// What the controller needs from the machine around it: guest memory, interrupt delivery, a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nvme {

// A stretch of guest memory mapped into this process; unmapped when destroyed.
class GuestMapping {
 public:
  virtual ~GuestMapping() = default;
  virtual uint8_t* data() = 0;
};

// Guest physical memory as the controller reaches it by DMA. Every call may fail (an address
// outside guest RAM, bus mastering off, the platform refusing); a failed call changes nothing
// the controller relies on.
class GuestMemory {
 public:
  virtual ~GuestMemory() = default;
  virtual bool Read(uint64_t address, void* out, size_t length) = 0;
  virtual bool Write(uint64_t address, const void* in, size_t length) = 0;
  // A long-lived view of guest memory, for the queues the controller reads and writes at every
  // command; null where mapping is not possible, and the controller copies instead.
  virtual std::unique_ptr<GuestMapping> Map(uint64_t address, size_t length) = 0;
};

// Raises one of the function's interrupt vectors in the guest. The vector numbers are the
// controller's; turning one into a message is the binding's work.
class InterruptLine {
 public:
  virtual ~InterruptLine() = default;
  virtual void Signal(uint16_t vector) = 0;
};

// A monotonic count of microseconds, from any origin: what interrupt coalescing times its delay by.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t Microseconds() = 0;
};

}  // namespace nvme
