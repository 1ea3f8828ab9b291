// Intercepted BAR accesses: the IoRegionOps record and the two HDV callbacks that forward
// guest reads and writes to it, the first write passing the once-guard of first_write.
#include <atomic>
#include <cstdint>

#include "device/pci_device.h"

namespace libostrel {

// The context is stored before the callbacks and the callbacks are published with release,
// so an access that loads a new callback also sees the context registered with it.
void PciDevice::SetIoRegionOps(LibOstrelIoRegionWriteFn write, LibOstrelIoRegionReadFn read, void* context) noexcept {
  IoRegionOps& ops = hot_.io_region_ops;
  ops.context.store(context, std::memory_order_relaxed);
  ops.write.store(write, std::memory_order_release);
  ops.read.store(read, std::memory_order_release);
}

void PciDevice::ClearIoRegionOps() noexcept {
  IoRegionOps& ops = hot_.io_region_ops;
  ops.read.store(nullptr, std::memory_order_release);
  ops.write.store(nullptr, std::memory_order_release);
  ops.context.store(nullptr, std::memory_order_relaxed);
}

// Hot path: no lock, no allocation, no log line. Reads never touch the first-write guard.
HRESULT PciDevice::ReadInterceptedMemory(HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                                         uint8_t* value) {
  const IoRegionOps& ops = hot_.io_region_ops;
  const LibOstrelIoRegionReadFn read = ops.read.load(std::memory_order_acquire);
  if (read == nullptr) return HDV_S_OK;  // HDV's bytes stay as they were
  read(handle(), ops.context.load(std::memory_order_relaxed), static_cast<uint8_t>(bar), offset, value,
       static_cast<uint32_t>(length));
  return HDV_S_OK;  // the host callback cannot fail an access
}

// Every write waits while first_write runs, so none is forwarded before it has returned.
// If first_write throws, the guard stays not run, this write is dropped and the exception
// goes on to the callback barrier; the next write tries first_write again.
HRESULT PciDevice::WriteInterceptedMemory(HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                                          const uint8_t* value) {
  hot_.first_write_guard.Run([this] {
    // Consumed whatever the record holds now: a first_write registered later never runs.
    const LibOstrelLifeCycleFn first_write = life_cycle_ops_.first_write.load(std::memory_order_acquire);
    if (first_write != nullptr) first_write(handle(), life_cycle_ops_.context.load(std::memory_order_acquire));
  });

  const IoRegionOps& ops = hot_.io_region_ops;
  const LibOstrelIoRegionWriteFn write = ops.write.load(std::memory_order_acquire);
  if (write == nullptr) return HDV_S_OK;
  write(handle(), ops.context.load(std::memory_order_relaxed), static_cast<uint8_t>(bar), offset, value,
        static_cast<uint32_t>(length));
  return HDV_S_OK;
}

}  // namespace libostrel
