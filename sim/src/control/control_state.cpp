// Control calls: reset, guest RAM size, and what the simulator knows of hosts and devices.
#include "hdv/entry_frame.h"

using namespace hdvsim;

extern "C" HDVSIM_API void HdvSimReset(void) {
  Guarded([] { Sim().Reset(); });
}

extern "C" HDVSIM_API HRESULT HdvSimSetGuestRamSize(uint64_t bytes) {
  return Guarded(kOutOfMemory, [&] { return Sim().ram().Resize(bytes); });
}

extern "C" HDVSIM_API uint64_t HdvSimGuestRamSize(void) {
  return Guarded(uint64_t{0}, [] { return Sim().ram().size(); });
}

extern "C" HDVSIM_API uint32_t HdvSimHostCount(void) {
  return Guarded(0u, [] { return Sim().HostCount(); });
}

extern "C" HDVSIM_API uint32_t HdvSimDeviceCount(void) {
  return Guarded(0u, [] { return Sim().DeviceCount(); });
}

extern "C" HDVSIM_API HDV_DEVICE HdvSimDeviceAt(uint32_t index) {
  return Guarded(HDV_DEVICE{nullptr}, [&] { return Sim().DeviceAt(index); });
}

extern "C" HDVSIM_API HDV_DEVICE HdvSimFindDevice(void* ctx) {
  return Guarded(HDV_DEVICE{nullptr}, [&] { return Sim().FindDevice(ctx); });
}

extern "C" HDVSIM_API HRESULT HdvSimGetDeviceInfo(HDV_DEVICE device, HdvSimDeviceInfo* info) {
  return Guarded(kFail, [&] { return Sim().GetDeviceInfo(device, info); });
}
