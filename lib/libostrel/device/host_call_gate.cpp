// The registry of host-call slots: one per thread, made at the thread's first host call and
// removed when the thread ends.
#include "device/host_call_gate.h"

#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace libostrel {
namespace host_call_gate_detail {

namespace {

std::mutex g_registry_mutex;  // guards the list
HostCallSlot* g_slots = nullptr;

// Owns this thread's slot and takes it out of the registry when the thread ends.
struct SlotOwner {
  HostCallSlot slot;
  SlotOwner() {
    std::lock_guard lock(g_registry_mutex);
    slot.next = g_slots;
    g_slots = &slot;
  }
  ~SlotOwner() {
    std::lock_guard lock(g_registry_mutex);
    for (HostCallSlot** link = &g_slots; *link != nullptr; link = &(*link)->next) {
      if (*link == &slot) {
        *link = slot.next;
        break;
      }
    }
    platform::SetThreadPointer(nullptr);
  }
};

}  // namespace

// A thread's first host call: its slot is a thread-local object, so this allocates nothing
// the thread's end does not give back.
HostCallSlot& RegisterThisThread() noexcept {
  thread_local SlotOwner owner;
  platform::SetThreadPointer(&owner.slot);
  return owner.slot;
}

}  // namespace host_call_gate_detail

namespace {

// Whether another thread's slot names the device, under the registry's mutex.
bool AnotherThreadIsIn(const void* device) noexcept {
  std::lock_guard lock(host_call_gate_detail::g_registry_mutex);
  for (HostCallSlot* slot = host_call_gate_detail::g_slots; slot != nullptr; slot = slot->next) {
    if (slot != platform::ThreadPointer() && slot->device.load(std::memory_order_acquire) == device) return true;
  }
  return false;
}

}  // namespace

// The mutex is let go between looks, so that a thread the running callback waits for can end
// (its slot leaves the registry under the same mutex) while deletion waits.
void WaitForHostCalls(const void* device) noexcept {
  platform::ProcessWideBarrier();
  while (AnotherThreadIsIn(device)) std::this_thread::yield();
}

}  // namespace libostrel
