// HDV entries for section-backed MMIO ranges.
#include "hdv/entry_frame.h"
#include "hdv/hdv_entries.h"
#include "hdv/journal_format.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvCreateSectionBackedMmioRange(HDV_DEVICE requestor,
                                                                         HDV_PCI_BAR_SELECTOR bar_index,
                                                                         uint64_t offset_in_pages,
                                                                         uint64_t length_in_pages,
                                                                         HDV_MMIO_MAPPING_FLAGS mapping_flags,
                                                                         HDV_HANDLE_T section_handle,
                                                                         uint64_t section_offset_in_pages) {
  return RunEntry("HdvCreateSectionBackedMmioRange",
                  EntryArguments("dev=0x%llx, bar=%u, offset_pages=0x%llx, length_pages=0x%llx, flags=0x%x, "
                                 "section=0x%llx, section_offset_pages=0x%llx",
                                 Hex(requestor), RawValue(bar_index), Hex(offset_in_pages),
                                 Hex(length_in_pages), RawValue(mapping_flags), Hex(section_handle),
                                 Hex(section_offset_in_pages)),
                  [&](Simulator& sim) {
                    return sim.CreateRange(requestor, RawValue(bar_index), offset_in_pages,
                                           length_in_pages, RawValue(mapping_flags), section_handle,
                                           section_offset_in_pages);
                  });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvDestroySectionBackedMmioRange(HDV_DEVICE requestor,
                                                                          HDV_PCI_BAR_SELECTOR bar_index,
                                                                          uint64_t offset_in_pages) {
  return RunEntry("HdvDestroySectionBackedMmioRange",
                  EntryArguments("dev=0x%llx, bar=%u, offset_pages=0x%llx", Hex(requestor),
                                 RawValue(bar_index), Hex(offset_in_pages)),
                  [&](Simulator& sim) {
                    return sim.DestroyRange(requestor, RawValue(bar_index), offset_in_pages);
                  });
}
