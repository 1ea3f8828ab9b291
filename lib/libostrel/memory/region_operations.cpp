// The device's region operations: creating, replacing and destroying section-backed regions
// under the BAR mutexes, whose lines are delivered after the release, and the two HDV range
// calls behind IPciGuestMmioMappings.
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "config/config_space_layout.h"
#include "device/gone_answers.h"
#include "device/pci_device.h"
#include "logging/deferred_log.h"
#include "logging/ostrel_logger.h"
#include "memory/mmio_region_mapping.h"

namespace libostrel {

namespace {

// Maps a new record, reports a failure with the line given, and hands the record to the BAR's
// map on success. Runs with the BAR mutex held. A record that fails is destroyed here, after
// the failure line, so that the lines of its release follow it.
template <class ReportFailure>
HRESULT MapAndInsert(PciDevice::RegionMap& regions, std::unique_ptr<MmioRegionMapping> region,
                     ReportFailure&& report_failure, void** mapped_address_out) {
  if (!region) return HDV_E_OUTOFMEMORY;
  const HRESULT hr = region->Map();
  if (hr < 0) {
    report_failure(hr);
    region.reset();
    return hr;
  }
  void* const host_address = region->host_address();
  const uint64_t offset = region->offset();
  try {
    regions.emplace(offset, std::move(region));
  } catch (const std::bad_alloc&) {
    return HDV_E_OUTOFMEMORY;  // the record, still ours, ends its range on the way out
  }
  if (mapped_address_out != nullptr) *mapped_address_out = host_address;
  return HDV_S_OK;
}

}  // namespace

HRESULT PciDevice::MapSingleRegion(uint8_t bar_index, uint64_t offset, uint64_t size, void** mapped_address_out) {
  if (!config_layout::IsBarIndex(bar_index)) return HDV_E_INVALIDARG;
  DeferredLogLock lock(bar_mutexes_[bar_index]);
  if (gone()) return kDeviceGone;  // deletion has ended, or is about to end, every region
  RegionMap& regions = bar_regions_[bar_index];
  regions.erase(offset);  // the region that stood here ends before the new one is made

  std::unique_ptr<MmioRegionMapping> region(new (std::nothrow)
                                                MmioRegionMapping(instance_id_, bar_index, offset, size, *this));
  return MapAndInsert(
      regions, std::move(region),
      [&](HRESULT hr) {
        Logger().Write(LibOstrelLogLevelError, L"[libostrel] MapSingleRegion failed (0x%x), bar(%u), size(%llu)",
                       static_cast<unsigned>(hr), static_cast<unsigned>(bar_index),
                       static_cast<unsigned long long>(size));
      },
      mapped_address_out);
}

HRESULT PciDevice::MapSingleRegion(uint8_t bar_index, uint64_t offset, uint64_t size, void* host_address,
                                   void* section_handle) {
  if (!config_layout::IsBarIndex(bar_index)) return HDV_E_INVALIDARG;
  DeferredLogLock lock(bar_mutexes_[bar_index]);
  if (gone()) return kDeviceGone;  // deletion has ended, or is about to end, every region
  RegionMap& regions = bar_regions_[bar_index];
  regions.erase(offset);

  std::unique_ptr<MmioRegionMapping> region(
      new (std::nothrow) MmioRegionMapping(instance_id_, bar_index, offset, size, *this, host_address, section_handle));
  return MapAndInsert(
      regions, std::move(region),
      [&](HRESULT hr) {
        Logger().Write(LibOstrelLogLevelError,
                       L"[libostrel] MapSingleRegion failed (0x%x), bar(%u), size(%llu), host_mapped_address(%p), "
                       L"section_handle(%p)",
                       static_cast<unsigned>(hr), static_cast<unsigned>(bar_index),
                       static_cast<unsigned long long>(size), host_address, section_handle);
      },
      nullptr);
}

void PciDevice::DestroySingleRegion(uint8_t bar_index, uint64_t offset) {
  if (!config_layout::IsBarIndex(bar_index)) return;
  DeferredLogLock lock(bar_mutexes_[bar_index]);
  bar_regions_[bar_index].erase(offset);
}

void PciDevice::DestroyAllRegions() noexcept {
  for (size_t bar = 0; bar < bar_regions_.size(); ++bar) {
    DeferredLogLock lock(bar_mutexes_[bar]);
    // Detach the BAR's map first, so its records are released from a map no one can reach.
    RegionMap released;
    released.swap(bar_regions_[bar]);
  }
}

size_t PciDevice::RegionCount(uint8_t bar_index) {
  if (!config_layout::IsBarIndex(bar_index)) return 0;
  std::lock_guard lock(bar_mutexes_[bar_index]);
  return bar_regions_[bar_index].size();
}

HRESULT PciDevice::CreateMmioRegionMappings(uint8_t bar_index, uint64_t offset_in_pages, uint64_t length_in_pages,
                                            uint32_t mapping_flags, void* section_handle,
                                            uint64_t section_offset_in_pages) noexcept {
  Logger().WriteNarrow(LibOstrelLogLevelInfo, "[libostrel] [PciDevice] CreateMmioRegionMappings %u %x %x %x",
                       static_cast<unsigned>(bar_index), static_cast<unsigned>(offset_in_pages & 0xFFFFFFFFu),
                       static_cast<unsigned>(length_in_pages & 0xFFFFFFFFu),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(section_handle) & 0xFFFFFFFFu));
  const auto create = hdv().create_section_backed_mmio_range;
  if (create == nullptr) return HDV_E_NOTIMPL;
  return create(hdv_device(), static_cast<HDV_PCI_BAR_SELECTOR>(bar_index), offset_in_pages, length_in_pages,
                static_cast<HDV_MMIO_MAPPING_FLAGS>(mapping_flags), section_handle, section_offset_in_pages);
}

HRESULT PciDevice::DestroyMmioRegionMappings(uint8_t bar_index, uint64_t offset_in_pages) noexcept {
  const auto destroy = hdv().destroy_section_backed_mmio_range;
  if (destroy == nullptr) return HDV_E_NOTIMPL;
  return destroy(hdv_device(), static_cast<HDV_PCI_BAR_SELECTOR>(bar_index), offset_in_pages);
}

}  // namespace libostrel
