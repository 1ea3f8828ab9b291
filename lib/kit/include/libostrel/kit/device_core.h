// DeviceCore: what a kit device shares with its regions, apertures and callbacks.
#pragma once

#include <libostrel/libostrel.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "model.h"
#include "msix_table.h"
#include "read_only_registers.h"

namespace libostrel::kit::detail {

// Lives on the heap at a fixed address, so it is the context of every library callback while the
// Device that owns it moves around. Deleting it deletes the library device. Apertures hold it
// strongly (an aperture can only be released through its device, so the device outlives it);
// regions hold it weakly (deleting the device already ended them).
struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  explicit DeviceCore(LibOstrelPciDev* device) : handle(device) {}
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;
  ~DeviceCore() { (void)LibOstrelDeletePciDev(handle); }

  LibOstrelPciDev* const handle;
  // Set by Device::Register, cleared by the model's destructor, read on HDV's threads.
  const std::shared_ptr<ModelSlot> model = std::make_shared<ModelSlot>(nullptr);
  std::atomic<uint64_t> exceptions_caught{0};
  // Set when HDV accepted the device, before OnRegistered: HDV makes section-backed ranges of
  // registered devices only.
  std::atomic<bool> registered{false};

  // The kit's live regions: (BAR, offset) -> size. Guards against two regions on the same bytes,
  // which the library would resolve by silently ending the first one under its owner's feet.
  std::mutex regions_mutex;
  std::map<std::pair<uint8_t, uint64_t>, uint64_t> live_regions;

  // The registers real hardware keeps read-only to the guest, written back after every stop.
  ReadOnlyRegisters read_only;

  // The MSI-X table and PBA of the capability last applied, served in their BAR.
  MsixTable msix;

  // The BAR registers last declared (ConfigSpace::DeclareBars), written back after every stop.
  void DeclareBars(const std::array<uint32_t, LIBOSTREL_BAR_COUNT>& values) {
    std::lock_guard lock(bars_mutex);
    declared_bars = values;
    bars_declared = true;
  }
  // Writes the declared values back; nothing if none were declared.
  LibOstrelStatus RestoreBars() {
    std::array<uint32_t, LIBOSTREL_BAR_COUNT> values;
    {
      std::lock_guard lock(bars_mutex);
      if (!bars_declared) return LibOstrelStatusSuccess;
      values = declared_bars;
    }
    for (uint8_t i = 0; i < LIBOSTREL_BAR_COUNT; ++i) {
      const LibOstrelStatus status = LibOstrelPciDevSetBaseAddressRaw(handle, i, values[i]);
      if (status != LibOstrelStatusSuccess) return status;
    }
    return LibOstrelStatusSuccess;
  }

 private:
  std::mutex bars_mutex;
  std::array<uint32_t, LIBOSTREL_BAR_COUNT> declared_bars{};
  bool bars_declared = false;
};

}  // namespace libostrel::kit::detail
