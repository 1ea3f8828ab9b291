// The device's three guest-facing interfaces: MMIO range mappings, guest memory, MSI.
// They hold no data; the region records and the exports reach HDV through them.
#pragma once

#include <cstdint>

#include "hdv/hdv_abi.h"

namespace libostrel {

class IPciGuestMmioMappings {
 public:
  virtual ~IPciGuestMmioMappings() = default;
  virtual HRESULT CreateMmioRegionMappings(uint8_t bar_index, uint64_t offset_in_pages, uint64_t length_in_pages,
                                           uint32_t mapping_flags, void* section_handle,
                                           uint64_t section_offset_in_pages) noexcept = 0;
  virtual HRESULT DestroyMmioRegionMappings(uint8_t bar_index, uint64_t offset_in_pages) noexcept = 0;
};

class IPciGuestMemoryAccess {
 public:
  virtual ~IPciGuestMemoryAccess() = default;
  virtual HRESULT PhysicalMemoryGetAddr(uint64_t gpa, uint32_t byte_count, uint32_t write_protected,
                                        void** mapped_address) noexcept = 0;
  virtual HRESULT PhysicalMemoryFreeMappedAddr(void* mapped_address) noexcept = 0;
  virtual HRESULT ReadGuestMemory(uint64_t gpa, uint32_t byte_count, uint8_t* buffer) noexcept = 0;
  virtual HRESULT WriteGuestMemory(uint64_t gpa, uint32_t byte_count, const uint8_t* buffer) noexcept = 0;
  virtual HRESULT Reserved1() noexcept = 0;
  virtual HRESULT Reserved2() noexcept = 0;
};

class IPciGuestMsiAccess {
 public:
  virtual ~IPciGuestMsiAccess() = default;
  virtual HRESULT DeliverMsiInterrupt(uint64_t msi_address, uint32_t data) noexcept = 0;
};

}  // namespace libostrel
