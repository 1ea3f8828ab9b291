// MmioRegionMapping: one section-backed range of a BAR, owned by the BAR's region map.
// Destroying the record ends the range in HDV and, when the library made the section,
// unmaps the view and closes the section.
#pragma once

#include <cstdint>

#include "device/guest_interfaces.h"
#include "hdv/hdv_abi.h"
#include "platform/platform.h"

namespace libostrel {

class MmioRegionMapping {
 public:
  // HDV counts offsets and lengths in pages of this many bytes.
  static constexpr unsigned kPageShift = HDV_PAGE_SHIFT;

  // A library-owned region: Map creates a paging-file section of exactly size bytes and a view of it.
  MmioRegionMapping(const GUID& instance_id, uint8_t pci_bar, uint64_t offset, uint64_t size,
                    IPciGuestMmioMappings& mmio_mappings) noexcept;
  // A caller-supplied region: the section and view belong to the host process, which keeps
  // them open; the library never dereferences host_address.
  MmioRegionMapping(const GUID& instance_id, uint8_t pci_bar, uint64_t offset, uint64_t size,
                    IPciGuestMmioMappings& mmio_mappings, void* host_address, void* section_handle) noexcept;
  ~MmioRegionMapping() { Release(); }

  MmioRegionMapping(const MmioRegionMapping&) = delete;
  MmioRegionMapping& operator=(const MmioRegionMapping&) = delete;

  // Library-owned: creates section and view (logging a refused platform call), then asks HDV
  // for the range. Caller-supplied: only asks HDV. Called once, right after construction.
  HRESULT Map() noexcept;

  const GUID& instance_id() const noexcept { return instance_id_; }
  uint8_t pci_bar() const noexcept { return pci_bar_; }
  uint64_t offset() const noexcept { return offset_; }
  uint64_t size() const noexcept { return size_; }
  void* host_address() const noexcept { return host_address_; }
  void* section_handle() const noexcept { return section_handle_; }
  uint64_t mapped_size() const noexcept { return mapped_size_; }
  bool owns_section() const noexcept { return owns_section_; }

 private:
  // Unmaps the view, ends the HDV range, closes the section, in that order: the range must
  // not outlive the memory that backs it, and the view is gone before HDV is asked to let go.
  // Runs only from the destructor, so a caller-supplied range is ended exactly once.
  void Release() noexcept;
  void EndRange() noexcept;

  const GUID instance_id_;
  const uint8_t pci_bar_;
  const uint64_t offset_;
  const uint64_t size_;
  IPciGuestMmioMappings& mmio_mappings_;
  void* host_address_ = nullptr;
  void* section_handle_ = nullptr;
  uint64_t mapped_size_ = 0;
  const bool owns_section_;
  // Whether HDV accepted the range. Only an accepted range is ended: HDV keys ranges by their
  // first page, so ending a refused one could end another region's range on the same page.
  bool range_created_ = false;

  // The library-owned case only; empty for a caller-supplied region.
  platform::Section section_;
  platform::View view_;
};

}  // namespace libostrel
