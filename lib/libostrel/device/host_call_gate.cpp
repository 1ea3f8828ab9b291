// The registry of host-call slots: one per thread, made at the thread's first host call and
// removed when the thread ends.
#include "device/host_call_gate.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

// Under the registry's mutex: whether a wait of `waiter` for the host calls of `device` would
// wait, through the waits already reserved, for `waiter` itself. Each thread waits for one
// device at most, so the walk follows every thread in `device`'s callbacks, then every thread
// in the callbacks of the device each of those waits for, and so on; a thread is looked at
// once.
bool WaitReaches(const HostCallSlot& waiter, const void* device) {
  const void* const waiter_in = waiter.device.load(std::memory_order_acquire);
  if (waiter_in == nullptr) return false;  // in no callback: nobody waits for this thread
  std::vector<const void*> devices{device};
  std::vector<const HostCallSlot*> seen;
  while (!devices.empty()) {
    const void* const awaited = devices.back();
    devices.pop_back();
    for (HostCallSlot* slot = host_call_gate_detail::g_slots; slot != nullptr; slot = slot->next) {
      if (slot == &waiter || slot->device.load(std::memory_order_acquire) != awaited) continue;
      if (std::find(seen.begin(), seen.end(), slot) != seen.end()) continue;
      seen.push_back(slot);
      if (slot->awaited == waiter_in) return true;
      if (slot->awaited != nullptr) devices.push_back(slot->awaited);
    }
  }
  return false;
}

}  // namespace

HostCallWait::HostCallWait(const void* device) noexcept
    : device_(device), slot_(static_cast<HostCallSlot*>(platform::ThreadPointer())) {
  if (slot_ == nullptr) return;
  std::lock_guard lock(host_call_gate_detail::g_registry_mutex);
  try {
    would_deadlock_ = WaitReaches(*slot_, device);
  } catch (...) {
    would_deadlock_ = true;  // no memory to walk with: refusing is the side that cannot hang
  }
  if (!would_deadlock_) slot_->awaited = device;
}

HostCallWait::~HostCallWait() {
  if (slot_ == nullptr || would_deadlock_) return;
  std::lock_guard lock(host_call_gate_detail::g_registry_mutex);
  slot_->awaited = nullptr;
}

// The mutex is let go between looks, so that a thread the running callback waits for can end
// (its slot leaves the registry under the same mutex) while deletion waits. The first looks
// come quickly, as most callbacks return within microseconds; then the wait sleeps, up to a
// millisecond at a time.
void HostCallWait::Wait() noexcept {
  platform::ProcessWideBarrier();
  auto pause = std::chrono::microseconds(10);
  for (int look = 0; AnotherThreadIsIn(device_); ++look) {
    if (look < 64) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
}

}  // namespace libostrel
