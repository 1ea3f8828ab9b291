// The VM's power sequence as a device sees it: Initialize, SetConfiguration, GetDetails,
// Start, and Stop, Teardown. Callbacks run with no simulator lock held.
#include <algorithm>

#include "core/hresults.h"
#include "core/simulator.h"

namespace hdvsim {

HRESULT Simulator::SetConfigurationStrings(uint32_t count, const wchar_t* const* values) {
  if (count != 0 && values == nullptr) return kPointer;
  std::vector<std::wstring> copies;
  copies.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i] == nullptr) return kPointer;
    copies.emplace_back(values[i]);
  }
  std::lock_guard lock(mutex_);
  config_strings_ = std::move(copies);
  return kOk;
}

HRESULT Simulator::PowerOn(HDV_DEVICE device) {
  HDV_PCI_DEVICE_INTERFACE callbacks{};
  void* context = nullptr;
  std::vector<std::wstring> strings;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (record->initialized || record->in_transition) return kInvalidState;
    strings = config_strings_;
    record->in_transition = true;
    callbacks = record->callbacks;
    context = record->context;
  }
  std::vector<const wchar_t*> values;
  values.reserve(strings.size());
  for (const std::wstring& value : strings) values.push_back(value.c_str());

  HDV_PCI_PNP_ID pnp_id{};
  std::array<uint32_t, HDV_PCI_BAR_COUNT> probed{};
  bool initialized = false, described = false, started = false;
  HRESULT hr = callbacks.Initialize(context);
  if (!Failed(hr)) {
    initialized = true;
    hr = callbacks.SetConfiguration(context, static_cast<uint32_t>(values.size()), values.data());
  }
  if (initialized && !Failed(hr)) {
    hr = callbacks.GetDetails(context, &pnp_id, HDV_PCI_BAR_COUNT, probed.data());
    described = !Failed(hr);
  }
  if (described) {
    hr = callbacks.Start(context);
    started = !Failed(hr);
  }

  std::lock_guard lock(mutex_);
  DeviceRecord* record = Find(device);
  if (record == nullptr) return hr;  // reset while the callbacks ran
  record->in_transition = false;
  record->initialized = initialized;
  if (described) record->LearnBars(probed);
  if (started && record->functional) {
    record->started = true;
    record->stopped = false;
  }
  return hr;
}

HRESULT Simulator::PowerOff(HDV_DEVICE device) {
  HDV_PCI_DEVICE_INTERFACE callbacks{};
  void* context = nullptr;
  bool was_started = false;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (!record->initialized || record->in_transition) return kInvalidState;
    record->in_transition = true;
    was_started = record->started;
    callbacks = record->callbacks;
    context = record->context;
  }
  if (was_started) {
    {
      // Interrupts are refused from the moment the VM's processors are about to stop.
      std::lock_guard lock(mutex_);
      if (DeviceRecord* record = Find(device)) {
        record->started = false;
        record->stopped = true;
      }
    }
    callbacks.Stop(context);
  }
  callbacks.Teardown(context);
  std::lock_guard lock(mutex_);
  if (DeviceRecord* record = Find(device)) {
    record->initialized = false;
    record->in_transition = false;
  }
  return kOk;
}

HRESULT Simulator::GetDetails(HDV_DEVICE device, HDV_PCI_PNP_ID* pnp_id, uint32_t count, uint32_t* probed_bars) {
  CallbackTarget target;
  if (HRESULT hr = LiveTarget(device, &target); Failed(hr)) return hr;
  const HRESULT hr = target.callbacks.GetDetails(target.context, pnp_id, count, probed_bars);
  if (Failed(hr) || count != HDV_PCI_BAR_COUNT || probed_bars == nullptr) return hr;
  std::array<uint32_t, HDV_PCI_BAR_COUNT> probed{};
  std::copy_n(probed_bars, probed.size(), probed.begin());
  std::lock_guard lock(mutex_);
  if (DeviceRecord* record = Find(device)) record->LearnBars(probed);
  return hr;
}

bool Simulator::KnownProbedBars(HDV_DEVICE device, std::array<uint32_t, HDV_PCI_BAR_COUNT>* probed) const {
  std::lock_guard lock(mutex_);
  const DeviceRecord* record = Find(device);
  if (record == nullptr || !record->layout_known) return false;
  *probed = record->probed;
  return true;
}

}  // namespace hdvsim
