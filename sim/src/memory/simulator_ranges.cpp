// Section-backed MMIO ranges: validation, mapping the section, and the guest side's view of them.
#include <cstdio>

#include "core/hresults.h"
#include "core/simulator.h"

namespace hdvsim {
namespace {

// Page numbers beyond this would overflow a byte offset.
constexpr uint64_t kMaxPages = 1ull << (64 - HDV_PAGE_SHIFT - 1);

constexpr uint32_t kKnownMappingFlags = HdvMmioMappingFlagWriteable | HdvMmioMappingFlagExecutable;

// A range must lie inside a memory BAR (page counts are below kMaxPages, so the shift holds).
bool FitsBar(const BarLayout& layout, uint64_t offset_pages, uint64_t length_pages) noexcept {
  return layout.size != 0 && !layout.is_io && (offset_pages + length_pages) << HDV_PAGE_SHIFT <= layout.size;
}

}  // namespace

HRESULT Simulator::CreateRange(HDV_DEVICE device, uint32_t bar, uint64_t offset_pages, uint64_t length_pages,
                               uint32_t flags, os::NativeHandle section, uint64_t section_offset_pages) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  if (bar >= HDV_PCI_BAR_COUNT || length_pages == 0 || (flags & ~kKnownMappingFlags) != 0) return kInvalidArg;
  if (offset_pages >= kMaxPages || length_pages > kMaxPages - offset_pages || section_offset_pages >= kMaxPages ||
      length_pages > kMaxPages - section_offset_pages) {
    return kInvalidArg;
  }
  if (section == nullptr) return kHandle;
  // Before GetDetails the BAR's size is unknown and the range is taken, to be checked when the
  // BARs are learned; afterwards it must fit.
  if (record->layout_known && !FitsBar(record->layout[bar], offset_pages, length_pages)) return kInvalidArg;
  auto& bar_ranges = record->ranges[bar];
  for (const auto& [start, range] : bar_ranges) {
    if (start < offset_pages + length_pages && offset_pages < start + range.length_pages) return kAlreadyExists;
  }
  os::Failure failure = os::Failure::kNone;
  os::MappedView view = os::MappedView::Map(section, section_offset_pages << HDV_PAGE_SHIFT,
                                            length_pages << HDV_PAGE_SHIFT,
                                            (flags & HdvMmioMappingFlagWriteable) != 0, &failure);
  if (!view) return HresultOf(failure);
  os::SharedMemory own_section = os::SharedMemory::Duplicate(section, &failure);
  if (!own_section) return HresultOf(failure);
  bar_ranges.emplace(offset_pages, SectionRange{length_pages, section, flags, std::move(view), section_offset_pages,
                                                std::move(own_section)});
  return kOk;
}

void Simulator::EndRangesOutsideBars(DeviceRecord& record, std::vector<std::string>* notes) {
  for (uint32_t bar = 0; bar < HDV_PCI_BAR_COUNT; ++bar) {
    auto& bar_ranges = record.ranges[bar];
    for (auto it = bar_ranges.begin(); it != bar_ranges.end();) {
      if (FitsBar(record.layout[bar], it->first, it->second.length_pages)) {
        ++it;
        continue;
      }
      char note[160];
      std::snprintf(note, sizeof(note),
                    "ended range bar=%u offset_pages=0x%llx length_pages=0x%llx: outside memory BAR %u of 0x%llx bytes",
                    bar, static_cast<unsigned long long>(it->first),
                    static_cast<unsigned long long>(it->second.length_pages), bar,
                    static_cast<unsigned long long>(record.layout[bar].is_io ? 0 : record.layout[bar].size));
      notes->emplace_back(note);
      it = bar_ranges.erase(it);
    }
  }
}

HRESULT Simulator::DestroyRange(HDV_DEVICE device, uint32_t bar, uint64_t offset_pages) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  if (bar >= HDV_PCI_BAR_COUNT) return kInvalidArg;
  return record->ranges[bar].erase(offset_pages) == 1 ? kOk : kNotFound;
}

uint32_t Simulator::RangeCount(HDV_DEVICE device, uint32_t bar) const {
  std::lock_guard lock(mutex_);
  const DeviceRecord* record = Find(device);
  if (record == nullptr || bar >= HDV_PCI_BAR_COUNT) return 0;
  return static_cast<uint32_t>(record->ranges[bar].size());
}

bool Simulator::RangeAt(HDV_DEVICE device, uint32_t bar, uint64_t offset_pages, uint64_t* length_pages,
                        os::NativeHandle* section) const {
  std::lock_guard lock(mutex_);
  const DeviceRecord* record = Find(device);
  if (record == nullptr || bar >= HDV_PCI_BAR_COUNT) return false;
  auto it = record->ranges[bar].find(offset_pages);
  if (it == record->ranges[bar].end()) return false;
  if (length_pages != nullptr) *length_pages = it->second.length_pages;
  if (section != nullptr) *section = it->second.section;
  return true;
}

HRESULT Simulator::MappableRanges(HDV_DEVICE device, uint32_t bar, std::vector<MappableRange>* ranges) const {
  ranges->clear();
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  if (bar >= HDV_PCI_BAR_COUNT) return kInvalidArg;
  for (const auto& [offset_pages, range] : record->ranges[bar]) {
    if (!range.writable()) continue;
    os::Failure failure = os::Failure::kNone;
    os::SharedMemory section = os::SharedMemory::Duplicate(range.own_section.handle(), &failure);
    if (!section) return HresultOf(failure);
    ranges->push_back({offset_pages, range.length_pages, range.section_offset_pages, std::move(section)});
  }
  return kOk;
}

uint32_t Simulator::TotalRangeCount() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [handle, record] : devices_) {
    for (const auto& bar_ranges : record->ranges) count += bar_ranges.size();
  }
  return static_cast<uint32_t>(count);
}

}  // namespace hdvsim
