// The VM's power sequence as a device sees it: Initialize, SetConfiguration, GetDetails,
// Start, and Stop, Teardown. Callbacks run with no simulator lock held.
#include <algorithm>
#include <cstdio>

#include "core/hresults.h"
#include "core/simulator.h"
#include "hdv/journal_format.h"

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
  std::vector<std::wstring> strings;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (record->initialized || record->in_transition) return kInvalidState;
    strings = config_strings_;
    record->in_transition = true;
    record->guest_written.fill(0);
    record->guest_msi_offset = 0;
    record->guest_msix = GuestMsix{};
  }
  std::vector<const wchar_t*> values;
  values.reserve(strings.size());
  for (const std::wstring& value : strings) values.push_back(value.c_str());

  HDV_PCI_PNP_ID pnp_id{};
  ProbedBars probed{};
  bool initialized = false, described = false, started = false;
  HRESULT hr = CallDevice(device, [](const HDV_PCI_DEVICE_INTERFACE& table, void* context) {
    return table.Initialize(context);
  });
  if (!Failed(hr)) {
    initialized = true;
    hr = CallDevice(device, [&](const HDV_PCI_DEVICE_INTERFACE& table, void* context) {
      return table.SetConfiguration(context, static_cast<uint32_t>(values.size()), values.data());
    });
  }
  if (initialized && !Failed(hr)) {
    hr = CallDevice(device, [&](const HDV_PCI_DEVICE_INTERFACE& table, void* context) {
      return table.GetDetails(context, &pnp_id, HDV_PCI_BAR_COUNT, probed.data());
    });
    described = !Failed(hr);
  }
  if (described) {
    hr = AdoptBars(device, probed, "HdvSimPowerOn");
    described = !Failed(hr);
  }
  if (described) {
    hr = CallDevice(device, [](const HDV_PCI_DEVICE_INTERFACE& table, void* context) { return table.Start(context); });
    started = !Failed(hr);
  }

  std::lock_guard lock(mutex_);
  DeviceRecord* record = Find(device);
  if (record == nullptr) return hr;  // reset while the callbacks ran
  record->in_transition = false;
  record->initialized = initialized;
  if (started && record->functional) {
    record->started = true;
  }
  return hr;
}

HRESULT Simulator::PowerOff(HDV_DEVICE device) {
  bool was_started = false;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (!record->initialized || record->in_transition) return kInvalidState;
    record->in_transition = true;
    was_started = record->started;
  }
  if (was_started) {
    {
      // Interrupts are refused from the moment the VM's processors are about to stop.
      std::lock_guard lock(mutex_);
      if (DeviceRecord* record = Find(device)) {
        record->started = false;
      }
    }
    CallDevice(device, [](const HDV_PCI_DEVICE_INTERFACE& table, void* context) {
      table.Stop(context);
      return kOk;
    });
  }
  // The VM's memory goes away with it: the device's apertures fault from here on.
  ram_.RevokeApertures(reinterpret_cast<uintptr_t>(device));
  CallDevice(device, [](const HDV_PCI_DEVICE_INTERFACE& table, void* context) {
    table.Teardown(context);
    return kOk;
  });
  std::lock_guard lock(mutex_);
  if (DeviceRecord* record = Find(device)) {
    record->initialized = false;
    record->in_transition = false;
    ReleasePlacedBars(*record);
  }
  return kOk;
}

HRESULT Simulator::GetDetails(HDV_DEVICE device, HDV_PCI_PNP_ID* pnp_id, uint32_t count, uint32_t* probed_bars) {
  const HRESULT hr = CallDevice(device, [&](const HDV_PCI_DEVICE_INTERFACE& table, void* context) {
    return table.GetDetails(context, pnp_id, count, probed_bars);
  });
  if (Failed(hr) || count != HDV_PCI_BAR_COUNT || probed_bars == nullptr) return hr;
  ProbedBars probed{};
  std::copy_n(probed_bars, probed.size(), probed.begin());
  // Values that are no sizing masks are journalled and not learned; the device's answer stands.
  AdoptBars(device, probed, "HdvSimGetDetails");
  return hr;
}

HRESULT Simulator::AdoptBars(HDV_DEVICE device, const ProbedBars& probed, const char* during) {
  const BarDecoding decoding = DecodeProbedBars(probed);
  std::vector<std::string> notes;
  HRESULT hr = kOk;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = Find(device);
    if (record == nullptr) return kHandle;  // reset while the device answered
    if (!decoding.valid) {
      char note[128];
      std::snprintf(note, sizeof(note), "BAR %u probed 0x%08x: not a sizing mask", decoding.bad_bar,
                    decoding.bad_value);
      notes.emplace_back(note);
      hr = kInvalidArg;
    } else {
      record->layout_known = true;
      record->probed = probed;
      record->layout = decoding.layouts;
      record->bar_registers = BarRegisters(probed, decoding.layouts);
      EndRangesOutsideBars(*record, &notes);
    }
  }
  for (const std::string& note : notes) {
    char arguments[192];
    std::snprintf(arguments, sizeof(arguments), "dev=0x%llx, %s", Hex(device), note.c_str());
    journal_.Record(during, arguments, hr);
  }
  return hr;
}

bool Simulator::KnownBars(HDV_DEVICE device, ProbedBars* probed, BarLayouts* layouts) const {
  std::lock_guard lock(mutex_);
  const DeviceRecord* record = Find(device);
  if (record == nullptr || !record->layout_known) return false;
  *probed = record->probed;
  *layouts = record->layout;
  return true;
}

HRESULT Simulator::SetBarForwarding(HDV_DEVICE device, bool forward) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = Find(device);
  if (record == nullptr) return kHandle;
  record->forward_bar_registers = forward;
  return kOk;
}

}  // namespace hdvsim
