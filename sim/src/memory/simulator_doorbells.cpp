// Doorbell registration on a device's BARs.
#include <algorithm>
#include <utility>

#include "core/hresults.h"
#include "core/simulator.h"

namespace hdvsim {

HRESULT Simulator::RegisterDoorbell(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint64_t trigger_value,
                                    uint64_t flags, os::NativeHandle event) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  if (bar >= HDV_PCI_BAR_COUNT || !DoorbellFlagsValid(flags, trigger_value)) return kInvalidArg;
  os::Failure failure = os::Failure::kNone;
  os::Event own = os::Event::Duplicate(event, &failure);
  if (!own) return kHandle;
  if (record->layout_known) {
    const BarLayout& layout = record->layout[bar];
    const uint64_t bytes = std::max<uint64_t>(DoorbellSizeBytes(flags), 1);
    if (layout.size == 0 || layout.is_io || offset >= layout.size || bytes > layout.size - offset) return kInvalidArg;
  }
  for (const Doorbell& doorbell : record->doorbells) {
    if (doorbell.SameTuple(bar, offset, trigger_value, flags)) return kAlreadyExists;
  }
  record->doorbells.push_back(Doorbell{bar, offset, trigger_value, flags, std::move(own)});
  return kOk;
}

HRESULT Simulator::UnregisterDoorbell(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint64_t trigger_value,
                                      uint64_t flags) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  if (bar >= HDV_PCI_BAR_COUNT) return kInvalidArg;
  auto it = std::find_if(record->doorbells.begin(), record->doorbells.end(), [&](const Doorbell& doorbell) {
    return doorbell.SameTuple(bar, offset, trigger_value, flags);
  });
  if (it == record->doorbells.end()) return kNotFound;
  record->doorbells.erase(it);
  return kOk;
}

uint32_t Simulator::DoorbellCount(HDV_DEVICE device) const {
  std::lock_guard lock(mutex_);
  const DeviceRecord* record = Find(device);
  return record == nullptr ? 0 : static_cast<uint32_t>(record->doorbells.size());
}

}  // namespace hdvsim
