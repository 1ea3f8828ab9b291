// Intercepted BAR accesses: the IoRegionOps record and the two HDV callbacks that forward
// guest reads and writes to it, the first write passing the once-guard of first_write.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "device/host_call_gate.h"
#include "device/pci_device.h"
#include "device/published_record.h"
#include "logging/deferred_log.h"

namespace libostrel {

// Once deletion has sealed the gone answers, both leave them in place: a callback in flight or
// on_unregistered that registers again cannot bring the host's code back to the deleted device.
bool PciDevice::SetIoRegionOps(LibOstrelIoRegionWriteFn write, LibOstrelIoRegionReadFn read, void* context) noexcept {
  return hot_.io_region_ops.Publish({.read = read, .write = write, .context = context});
}

void PciDevice::ClearIoRegionOps() noexcept { hot_.io_region_ops.Clear(); }

namespace {

// A function that is gone: reads find all ones, as a read that no device answers does on a
// PCI bus; writes (a null callback) go nowhere.
int32_t ReadAsGone(LibOstrelPciDev*, void*, uint8_t, uint64_t, uint8_t* data, uint32_t length) noexcept {
  std::memset(data, 0xFF, length);
  return 0;
}
constexpr IoRegionOps kGoneIoRegionOps{.read = &ReadAsGone, .write = nullptr, .context = nullptr};

// Passes the first-write guard, running first_write when this call is the one to run it.
// False when first_write threw; the guard then stays not run and the next write tries again.
// A write that finds first_write running waits for it with no host-call scope of the device:
// first_write may delete the device, and the deletion waits for every such scope.
bool PassFirstWriteGuard(platform::OnceGuard& guard, const PublishedRecord<LifeCycleOps>& life_cycle_ops,
                         LibOstrelPciDev* device) noexcept {
  try {
    guard.Run([&] {
      const HostCallScope scope(PciDevice::FromHandle(device));
      // Consumed whatever the record holds now: a first_write registered later never runs.
      const LifeCycleOps& ops = life_cycle_ops.Current();
      if (ops.first_write != nullptr) ops.first_write(device, ops.context);
    });
    return true;
  } catch (...) {
    return false;
  }
}

// Calls the host callback loaded from the record, if any. The callback's result is ignored;
// one that throws is answered E_UNEXPECTED, as every other entry's barrier answers.
template <class Callback, class Data>
HRESULT Forward(Callback callback, void* context, LibOstrelPciDev* device, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                uint64_t length, Data value) noexcept {
  if (callback == nullptr) return HDV_S_OK;  // for a read, HDV's bytes stay as they were
  try {
    callback(device, context, static_cast<uint8_t>(bar), offset, value, static_cast<uint32_t>(length));
  } catch (...) {
    return HDV_E_UNEXPECTED;
  }
  return HDV_S_OK;
}

// The callback and its context come from one record, loaded once.
inline HRESULT ForwardWrite(const PublishedRecord<IoRegionOps>& io_ops, LibOstrelPciDev* device,
                            HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length, const uint8_t* value) noexcept {
  const IoRegionOps& ops = io_ops.Current();
  return Forward(ops.write, ops.context, device, bar, offset, length, value);
}

// Until the guard has completed, writes take this detour; it is reached by a jump and kept
// out of line, so that the steady-state path saves no registers. A function rather than a
// lambda, since GCC and clang accept the attribute at no common place on a lambda.
[[gnu::noinline]] HRESULT WriteBeforeGuardCompleted(platform::OnceGuard& guard,
                                                    const PublishedRecord<LifeCycleOps>& life_cycle_ops,
                                                    const PublishedRecord<IoRegionOps>& io_ops, LibOstrelPciDev* device,
                                                    HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                                                    const uint8_t* value) noexcept {
  {
    DeferredLogScope held_lines;  // the lines of first_write's calls arrive once the guard is free
    if (!PassFirstWriteGuard(guard, life_cycle_ops, device)) return HDV_E_UNEXPECTED;
  }
  const HostCallScope scope(PciDevice::FromHandle(device));
  return ForwardWrite(io_ops, device, bar, offset, length, value);
}

}  // namespace

void PciDevice::AnswerInterceptedAccessesAsGone() noexcept { hot_.io_region_ops.Seal(kGoneIoRegionOps); }

// Hot path: no lock, no allocation, no log line, no shared write (the scope marks this thread's
// own slot). Reads never touch the first-write guard.
HRESULT PciDevice::ReadInterceptedMemory(HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                                         uint8_t* value) noexcept {
  const HostCallScope scope(this);
  const IoRegionOps& ops = hot_.io_region_ops.Current();
  return Forward(ops.read, ops.context, handle(), bar, offset, length, value);
}

// Every write waits while first_write runs, so none is forwarded before it has returned.
// If first_write throws, this write is dropped and answered HDV_E_UNEXPECTED.
HRESULT PciDevice::WriteInterceptedMemory(HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                                          const uint8_t* value) noexcept {
  if (!hot_.first_write_guard.completed()) [[unlikely]] {
    return WriteBeforeGuardCompleted(hot_.first_write_guard, life_cycle_ops_, hot_.io_region_ops, handle(), bar, offset,
                                     length, value);
  }
  const HostCallScope scope(this);
  return ForwardWrite(hot_.io_region_ops, handle(), bar, offset, length, value);
}

}  // namespace libostrel
