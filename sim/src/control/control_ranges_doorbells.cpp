// Control calls: what the simulator holds of section-backed ranges and doorbells.
#include "hdv/entry_frame.h"

using namespace hdvsim;

extern "C" HDVSIM_API uint32_t HdvSimRangeCount(HDV_DEVICE device, uint32_t bar) {
  return Guarded(0u, [&] { return Sim().RangeCount(device, bar); });
}

extern "C" HDVSIM_API int32_t HdvSimRangeAt(HDV_DEVICE device, uint32_t bar, uint64_t offset_in_pages,
                                            uint64_t* length_in_pages, HDV_HANDLE_T* section) {
  return Guarded(int32_t{0}, [&] {
    return Sim().RangeAt(device, bar, offset_in_pages, length_in_pages, section) ? int32_t{1} : int32_t{0};
  });
}

extern "C" HDVSIM_API uint32_t HdvSimTotalRangeCount(void) {
  return Guarded(0u, [] { return Sim().TotalRangeCount(); });
}

extern "C" HDVSIM_API uint32_t HdvSimDoorbellCount(HDV_DEVICE device) {
  return Guarded(0u, [&] { return Sim().DoorbellCount(device); });
}
