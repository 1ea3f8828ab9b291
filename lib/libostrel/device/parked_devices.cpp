// The parked devices of the current device host, and those of hosts that outlived a failed
// teardown: two lists threaded through the devices, so parking allocates nothing.
#include "device/parked_devices.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "device/pci_device.h"

namespace libostrel {
namespace {

// One device list threaded through the devices' own link field.
class ParkedList {
 public:
  void Push(PciDevice* device) noexcept {
    device->next_parked() = head_;
    head_ = device;
  }
  PciDevice* Take() noexcept { return std::exchange(head_, nullptr); }

 private:
  PciDevice* head_ = nullptr;
};

constinit std::atomic<uint64_t> g_generation{0};
std::mutex g_parking_mutex;  // guards both lists and every change of the generation
ParkedList g_parked;         // deleted devices of the current generation
ParkedList g_stranded;       // devices whose host HDV may still run; never freed
// Devices of a generation below this one may belong to a host that outlived a failed
// teardown, which the library lets go of; they are stranded rather than freed. (A device of
// a later host deleted after that host's own teardown is stranded too: memory kept, never a
// risk.)
uint64_t g_unsafe_below = 0;

void FreeAll(PciDevice* list) noexcept {
  while (list != nullptr) delete std::exchange(list, list->next_parked());
}

}  // namespace

uint64_t CurrentHostGeneration() noexcept { return g_generation.load(std::memory_order_acquire); }

void FreeOrPark(PciDevice* device) noexcept {
  if (device->hdv_device() != nullptr) {
    std::lock_guard lock(g_parking_mutex);
    if (device->host_generation() == g_generation.load(std::memory_order_relaxed)) return g_parked.Push(device);
    if (device->host_generation() < g_unsafe_below) return g_stranded.Push(device);
  }
  delete device;
}

void EndHostGeneration(bool host_torn_down) noexcept {
  PciDevice* released = nullptr;
  {
    std::lock_guard lock(g_parking_mutex);
    PciDevice* parked = g_parked.Take();
    if (host_torn_down) {
      released = parked;
    } else {
      while (parked != nullptr) g_stranded.Push(std::exchange(parked, parked->next_parked()));
      g_unsafe_below = g_generation.load(std::memory_order_relaxed) + 1;
    }
    g_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  FreeAll(released);
}

}  // namespace libostrel
