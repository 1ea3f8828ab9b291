// The guest's configuration cycles and BAR accesses: section-backed ranges first, then
// doorbells (writes), then the device's intercept callbacks.
#include <cstring>

#include "core/hresults.h"
#include "core/simulator.h"
#include "pci/pci_config_layout.h"

namespace hdvsim {
namespace {

// A configuration cycle reads or writes a whole dword.
bool InConfigSpace(uint32_t offset) noexcept { return offset <= pci::kConfigSpaceSize - 4; }

bool ValidAccessLength(uint32_t length) noexcept { return length == 1 || length == 2 || length == 4 || length == 8; }

uint64_t LittleEndianValue(const uint8_t* bytes, uint32_t length) noexcept {
  uint64_t value = 0;
  for (uint32_t i = 0; i < length; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

enum class RangeHit { kNone, kCovered, kStraddles };

// Finds the range under [offset, offset + length) of one BAR.
RangeHit LocateRange(std::map<uint64_t, SectionRange>& ranges, uint64_t offset, uint32_t length,
                     SectionRange** hit, uint64_t* offset_in_range) {
  const uint64_t end = offset + length;
  for (auto& [start_page, range] : ranges) {
    const uint64_t start = start_page << HDV_PAGE_SHIFT;
    const uint64_t stop = (start_page + range.length_pages) << HDV_PAGE_SHIFT;
    if (end <= start || offset >= stop) continue;
    if (offset < start || end > stop) return RangeHit::kStraddles;
    *hit = &range;
    *offset_in_range = offset - start;
    return RangeHit::kCovered;
  }
  return RangeHit::kNone;
}

// The BAR registers are the simulator's once the BARs are known, unless the test forwards them.
bool EmulatesBarRegisters(const DeviceRecord& record, uint32_t offset) noexcept {
  return record.layout_known && !record.forward_bar_registers && BarRegisters::Touches(offset, 4);
}

// An access must name BAR 0 to 5 and, once the BAR sizes are known, stay inside the BAR.
HRESULT CheckBarAccess(const DeviceRecord& record, uint32_t bar, uint64_t offset, uint32_t length) {
  if (bar >= HDV_PCI_BAR_COUNT || !ValidAccessLength(length)) return kInvalidArg;
  if (record.layout_known) {
    const uint64_t size = record.layout[bar].size;
    if (size == 0 || offset >= size || length > size - offset) return kInvalidArg;
  } else if (offset > UINT64_MAX - length) {
    return kInvalidArg;
  }
  return kOk;
}

}  // namespace

HRESULT Simulator::ConfigRead(HDV_DEVICE device, uint32_t offset, uint32_t* value) {
  std::optional<RunningCallback> running;
  bool emulated = false;
  BarRegisters registers;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (value == nullptr) return kPointer;
    if (!InConfigSpace(offset)) return kInvalidArg;
    emulated = EmulatesBarRegisters(*record, offset);
    if (emulated && offset % 4 == 0) {
      *value = record->bar_registers.ReadDword(offset);
      return kOk;
    }
    if (emulated) registers = record->bar_registers;
    running.emplace(*this, device, *record);
  }
  uint32_t result = 0;
  const HRESULT hr = running->table().ReadConfigSpace(running->context(), offset, &result);
  if (Failed(hr)) {
    *value = 0xFFFFFFFFu;
    return hr;
  }
  // A dword that straddles the BAR registers' edge: their bytes come from the emulation.
  if (emulated) {
    uint8_t bytes[4];
    std::memcpy(bytes, &result, 4);
    registers.Read(offset, 4, bytes);
    std::memcpy(&result, bytes, 4);
  }
  *value = result;
  return hr;
}

HRESULT Simulator::ConfigWrite(HDV_DEVICE device, uint32_t offset, uint32_t value) {
  std::optional<RunningCallback> running;
  bool emulated = false;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (!InConfigSpace(offset)) return kInvalidArg;
    std::memcpy(&record->guest_written[offset], &value, 4);
    emulated = EmulatesBarRegisters(*record, offset);
    if (emulated) {
      uint8_t bytes[4];
      std::memcpy(bytes, &value, 4);
      record->bar_registers.Write(offset, 4, bytes);
      if (offset % 4 == 0) return kOk;
    }
    running.emplace(*this, device, *record);
  }
  const HDV_PCI_DEVICE_INTERFACE& table = running->table();
  if (emulated) {
    // A dword that straddles the BAR registers' edge: the device keeps its own bytes there.
    uint32_t current = 0;
    if (HRESULT hr = table.ReadConfigSpace(running->context(), offset, &current); Failed(hr)) return hr;
    uint8_t written[4], kept[4];
    std::memcpy(written, &value, 4);
    std::memcpy(kept, &current, 4);
    for (uint32_t i = 0; i < 4; ++i) {
      if (BarRegisters::Touches(offset + i, 1)) written[i] = kept[i];
    }
    std::memcpy(&value, written, 4);
  }
  return table.WriteConfigSpace(running->context(), offset, value);
}

HRESULT Simulator::BarRead(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length, void* data) {
  std::optional<RunningCallback> running;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (data == nullptr) return kPointer;
    if (HRESULT hr = CheckBarAccess(*record, bar, offset, length); Failed(hr)) return hr;
    SectionRange* range = nullptr;
    uint64_t at = 0;
    switch (LocateRange(record->ranges[bar], offset, length, &range, &at)) {
      case RangeHit::kCovered:
        std::memcpy(data, range->view.data() + at, length);
        return kOk;
      case RangeHit::kStraddles:
        return kInvalidArg;
      case RangeHit::kNone:
        break;
    }
    running.emplace(*this, device, *record);
  }
  uint8_t bytes[8] = {};
  const HRESULT hr = running->table().ReadInterceptedMemory(running->context(), static_cast<HDV_PCI_BAR_SELECTOR>(bar),
                                                            offset, length, bytes);
  // A failed read completes with all ones, as an unclaimed read does on a PCI bus.
  if (Failed(hr)) std::memset(bytes, 0xFF, sizeof(bytes));
  std::memcpy(data, bytes, length);
  return hr;
}

HRESULT Simulator::BarWrite(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length, const void* data) {
  std::optional<RunningCallback> running;
  uint8_t bytes[8] = {};
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (data == nullptr) return kPointer;
    if (HRESULT hr = CheckBarAccess(*record, bar, offset, length); Failed(hr)) return hr;
    std::memcpy(bytes, data, length);
    // The guest's side of its MSI-X table, by which the simulator judges the device's messages.
    record->guest_msix.ObserveWrite(bar, offset, length, bytes);
    SectionRange* range = nullptr;
    uint64_t at = 0;
    switch (LocateRange(record->ranges[bar], offset, length, &range, &at)) {
      case RangeHit::kCovered:
        if (!range->writable()) return kAccessDenied;
        std::memcpy(range->view.data() + at, bytes, length);
        return kOk;
      case RangeHit::kStraddles:
        return kInvalidArg;
      case RangeHit::kNone:
        break;
    }
    // Signalled under the lock, so an unregistration cannot close the event in between.
    const uint64_t value = LittleEndianValue(bytes, length);
    bool rang = false;
    for (const Doorbell& doorbell : record->doorbells) {
      if (!DoorbellMatches(doorbell, bar, offset, length, value)) continue;
      doorbell.event.Signal();
      rang = true;
    }
    if (rang) return kOk;
    running.emplace(*this, device, *record);
  }
  return running->table().WriteInterceptedMemory(running->context(), static_cast<HDV_PCI_BAR_SELECTOR>(bar), offset,
                                                 length, bytes);
}

}  // namespace hdvsim
