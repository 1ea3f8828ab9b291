// The host-call gate: which device's host callback each thread is running, so that deleting a
// device can wait for the calls that began on its old records before on_unregistered runs.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace libostrel {

// One per thread that has run a host callback: the device whose callback it is in, or null.
struct HostCallSlot {
  std::atomic<const void*> device{nullptr};
  const void* awaited = nullptr;  // the device whose host calls this thread's deletion waits for
  HostCallSlot* next = nullptr;   // the registry's link; it and awaited are under its mutex
};

namespace host_call_gate_detail {
// The first host call of a thread: makes its slot and keeps it in the thread pointer.
HostCallSlot& RegisterThisThread() noexcept;
inline HostCallSlot& ThisThreadSlot() noexcept {
  auto* slot = static_cast<HostCallSlot*>(platform::ThreadPointer());
  return slot != nullptr ? *slot : RegisterThisThread();
}
}  // namespace host_call_gate_detail

// Marks this thread as running host code of one device from construction to destruction. Put
// it before the callback record is loaded. The mark is a plain store to the thread's own slot,
// ordered before that load by the compiler only; WaitForHostCalls supplies the hardware fence
// for both sides, so the hot path writes nothing shared and fences nothing.
// Inside a scope the library waits for nothing but the host's callback: a thread deleting the
// device may be a callback of it that holds what the scope would wait for (first_write holds the
// first-write guard), and the deletion waits for the scope. A wait goes before the scope, and
// the record is loaded afresh inside it.
class HostCallScope {
 public:
  explicit HostCallScope(const void* device) noexcept
      : slot_(host_call_gate_detail::ThisThreadSlot()),
        outer_(slot_.device.load(std::memory_order_relaxed)) {
    slot_.device.store(device, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~HostCallScope() { slot_.device.store(outer_, std::memory_order_release); }
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

 private:
  HostCallSlot& slot_;
  const void* const outer_;  // a device whose callback this thread is already in, if any
};

// A deletion's wait for the host calls of a device, reserved before the deletion's first step.
// A thread in a callback of one device that deletes another waits for that device's callbacks;
// if one of them is itself deleting the first device (directly, or through a chain of such
// deletions), neither wait would ever end. The reservation that would close such a cycle sees
// it: would_deadlock() is then true, and that deletion must not go on. Reservations are made
// one at a time, so of two deletions that close a cycle exactly one sees it.
class HostCallWait {
 public:
  explicit HostCallWait(const void* device) noexcept;
  ~HostCallWait();  // ends the reservation
  HostCallWait(const HostCallWait&) = delete;
  HostCallWait& operator=(const HostCallWait&) = delete;

  bool would_deadlock() const { return would_deadlock_; }

  // Call after the device's records were replaced by ones that reach no host code. Returns
  // once no other thread is in a HostCallScope of the device that may have loaded an old
  // record: each such scope has either ended or will load the new record. A scope of the
  // calling thread itself (a host callback deleting its own device) is not waited for. A slot
  // holds the innermost scope only: a thread whose callback of one device reaches another
  // device's callback (only a test's guest does that) is seen in the inner one until it
  // returns. The wait sleeps between looks, so a long callback costs the deleting thread
  // nothing.
  void Wait() noexcept;

 private:
  const void* const device_;
  HostCallSlot* const slot_;  // the calling thread's, null if it never ran a host callback
  bool would_deadlock_ = false;
};

}  // namespace libostrel
