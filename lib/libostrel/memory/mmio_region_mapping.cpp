// Mapping and releasing one section-backed region: section, view and HDV range.
#include "memory/mmio_region_mapping.h"

#include "logging/ostrel_logger.h"

namespace libostrel {

MmioRegionMapping::MmioRegionMapping(const GUID& instance_id, uint8_t pci_bar, uint64_t offset, uint64_t size,
                                     IPciGuestMmioMappings& mmio_mappings) noexcept
    : instance_id_(instance_id),
      pci_bar_(pci_bar),
      offset_(offset),
      size_(size),
      mmio_mappings_(mmio_mappings),
      owns_section_(true) {}

MmioRegionMapping::MmioRegionMapping(const GUID& instance_id, uint8_t pci_bar, uint64_t offset, uint64_t size,
                                     IPciGuestMmioMappings& mmio_mappings, void* host_address,
                                     void* section_handle) noexcept
    : instance_id_(instance_id),
      pci_bar_(pci_bar),
      offset_(offset),
      size_(size),
      mmio_mappings_(mmio_mappings),
      host_address_(host_address),
      section_handle_(section_handle),
      mapped_size_(size),
      owns_section_(false) {}

HRESULT MmioRegionMapping::Map() noexcept {
  if (owns_section_) {
    uint32_t error = 0;
    section_ = platform::Section::CreatePagingFile(size_, &error);
    if (!section_) {
      Logger().Write(LibOstrelLogLevelError, L"[libostrel] CreateFileMappingW failed (0x%x), size(%llu)", error,
                     static_cast<unsigned long long>(size_));
      return platform::HresultFromWin32(error);
    }
    section_handle_ = section_.handle();

    view_ = platform::View::MapWhole(section_, &error);
    if (!view_) {
      Logger().Write(LibOstrelLogLevelError, L"[libostrel] MapViewOfFile failed (0x%x), size(%llu)", error,
                     static_cast<unsigned long long>(size_));
      section_.Close();
      section_handle_ = nullptr;
      return platform::HresultFromWin32(error);
    }
    host_address_ = view_.address();
    mapped_size_ = size_;
  }
  // The range always maps the section from its first page; a remainder below a page is dropped.
  const HRESULT hr = mmio_mappings_.CreateMmioRegionMappings(pci_bar_, offset_ >> kPageShift, size_ >> kPageShift,
                                                             HdvMmioMappingFlagWriteable, section_handle_, 0);
  range_created_ = hr >= 0;
  return hr;
}

void MmioRegionMapping::EndRange() noexcept {
  if (!range_created_) return;
  range_created_ = false;
  const HRESULT hr = mmio_mappings_.DestroyMmioRegionMappings(pci_bar_, offset_ >> kPageShift);
  if (hr < 0) {
    Logger().Write(LibOstrelLogLevelError, L"[libostrel] DestroyMmioRegionMappings failed (0x%x), pci_bar_(%u)",
                   static_cast<unsigned>(hr), static_cast<unsigned>(pci_bar_));
  }
}

void MmioRegionMapping::Release() noexcept {
  if (!owns_section_) {
    EndRange();  // the host process's section and view stay as they are
    return;
  }
  // Nothing was mapped after a refused section or view, so HDV is not asked to end a range.
  if (host_address_ != nullptr) {
    view_.Unmap();
    host_address_ = nullptr;
    EndRange();
  }
  if (section_handle_ != nullptr) {
    section_.Close();
    section_handle_ = nullptr;
    mapped_size_ = 0;
  }
}

}  // namespace libostrel
