// The registry of host-call slots: one per thread, made at the thread's first host call and
// removed when the thread ends.
#include "device/host_call_gate.h"

#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace libostrel {
namespace host_call_gate_detail {

namespace {

std::mutex g_registry_mutex;  // guards the list; held while a deletion waits on it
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

void WaitForHostCalls(const void* device) noexcept {
  platform::ProcessWideBarrier();
  std::lock_guard lock(host_call_gate_detail::g_registry_mutex);
  for (HostCallSlot* slot = host_call_gate_detail::g_slots; slot != nullptr; slot = slot->next) {
    if (slot == platform::ThreadPointer()) continue;
    while (slot->device.load(std::memory_order_acquire) == device) std::this_thread::yield();
  }
}

}  // namespace libostrel
