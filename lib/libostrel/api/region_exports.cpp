// The five section-backed MMIO region exports.
#include "api/export_frame.h"
#include "config/config_space_layout.h"

using namespace libostrel;

namespace {

// Shared body of the two creates in which the caller supplies no memory: the region's address
// comes back through mapped_address_out. Every argument is checked before the device is touched.
LibOstrelStatus CreateLibraryOwnedRegion(LibOstrelPciDev* device, uint8_t bar_index, uint64_t mem_offset,
                                         uint64_t mem_size, void** mapped_address_out) noexcept {
  // BAR indexes 0 to 5 pass and 6 or more are refused. Offset and size are not judged here but
  // left to MapSingleRegion, whose failure becomes the map status below.
  if (device == nullptr || mapped_address_out == nullptr || !config_layout::IsBarIndex(bar_index)) {
    return LibOstrelStatusInvalidArgument;
  }
  // This function is noexcept, so an exception that left it would end the process. Guarded and
  // StatusOf are given the same status, so the caller sees one answer for either kind of failure.
  return api::Guarded(LibOstrelStatusMmioRegionMapFailed, [&] {
    // The format has one more conversion than the arguments listed: StatusOf supplies the result
    // code for the leading 0x%x itself. Keep the remaining arguments in the order of the text when
    // changing either.
    return api::StatusOf(api::Device(device)->MapSingleRegion(bar_index, mem_offset, mem_size, mapped_address_out),
                         LibOstrelStatusMmioRegionMapFailed,
                         L"[libostrel] MappingMmioRegion failed (0x%x), pci instance(%p), bar_index(0x%x), "
                         L"mem_offset(%llu), mem_size(%llu)",
                         static_cast<void*>(device), static_cast<unsigned>(bar_index),
                         static_cast<unsigned long long>(mem_offset), static_cast<unsigned long long>(mem_size));
  });
}

// Destroying has no failure status of its own; only a BAR mutex that cannot be taken ends
// it early, answered with the family's failure status.
LibOstrelStatus DestroyRegion(LibOstrelPciDev* device, uint8_t bar_index, uint64_t mem_offset) noexcept {
  if (device == nullptr || !config_layout::IsBarIndex(bar_index)) return LibOstrelStatusInvalidArgument;
  return api::Guarded(LibOstrelStatusMmioRegionMapFailed, [&] {
    // No result is inspected, so success means that the call ran to its end, not that a region was
    // found at this offset.
    api::Device(device)->DestroySingleRegion(bar_index, mem_offset);
    return LibOstrelStatusSuccess;
  });
}

}  // namespace

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionCreate(LibOstrelPciDev* device, uint8_t bar_index,
                                                                            uint64_t mem_size,
                                                                            void** mapped_address_out) {
  // The plain form is the Ex form with the offset fixed at 0, the start of the BAR.
  return CreateLibraryOwnedRegion(device, bar_index, 0, mem_size, mapped_address_out);
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionCreateEx(LibOstrelPciDev* device,
                                                                              uint8_t bar_index, uint64_t mem_offset,
                                                                              uint64_t mem_size,
                                                                              void** mapped_address_out) {
  return CreateLibraryOwnedRegion(device, bar_index, mem_offset, mem_size, mapped_address_out);
}

// Here the caller brings both the section and the address where it is already mapped. The address
// is an input passed by value, so nothing is handed back except the status.
extern "C" LIBOSTREL_API LibOstrelStatus
LibOstrelPciDevMMIOMemRegionCreateWithHandle(LibOstrelPciDev* device, uint8_t bar_index, uint64_t mem_offset,
                                             uint64_t mem_size, void* mapped_address_hva, void* section_handle) {
  if (device == nullptr || mapped_address_hva == nullptr || section_handle == nullptr ||
      !config_layout::IsBarIndex(bar_index)) {
    return LibOstrelStatusInvalidArgument;
  }
  return api::Guarded(LibOstrelStatusMmioRegionMapFailed, [&] {
    // The fifth argument selects the MapSingleRegion overload that takes the caller's address and
    // section handle instead of an output pointer.
    return api::StatusOf(
        api::Device(device)->MapSingleRegion(bar_index, mem_offset, mem_size, mapped_address_hva, section_handle),
        LibOstrelStatusMmioRegionMapFailed,
        L"[libostrel] MappingMmioRegion failed (0x%x), pci instance(%p), bar_index(0x%x), "
        L"mem_offset(%llu), mem_size(%llu), mapped_address_hva(%p), section_handle(%p)",
        static_cast<void*>(device), static_cast<unsigned>(bar_index), static_cast<unsigned long long>(mem_offset),
        static_cast<unsigned long long>(mem_size), mapped_address_hva, section_handle);
  });
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionDestroy(LibOstrelPciDev* device,
                                                                             uint8_t bar_index) {
  // Offset 0 matches the one LibOstrelPciDevMMIOMemRegionCreate uses. A region created at another
  // offset, say 0x1000, has to be named through the Ex form with that same offset.
  return DestroyRegion(device, bar_index, 0);
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionDestroyEx(LibOstrelPciDev* device,
                                                                               uint8_t bar_index, uint64_t mem_offset) {
  return DestroyRegion(device, bar_index, mem_offset);
}
