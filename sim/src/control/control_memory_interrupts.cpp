// Control calls: the guest's own view of RAM and apertures, and the interrupts it received.
#include "hdv/entry_frame.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HdvSimGuestRamRead(uint64_t gpa, uint32_t length, void* data) {
  return Guarded(kFail, [&] { return Sim().ram().Read(gpa, length, data); });
}

extern "C" HDVSIM_API HRESULT HdvSimGuestRamWrite(uint64_t gpa, uint32_t length, const void* data) {
  return Guarded(kFail, [&] { return Sim().ram().Write(gpa, length, data); });
}

extern "C" HDVSIM_API uint32_t HdvSimApertureCount(void) {
  return Guarded(0u, [] { return Sim().ram().ApertureCount(); });
}

extern "C" HDVSIM_API uint32_t HdvSimInterruptCount(void) {
  return Guarded(0u, [] { return Sim().InterruptCount(); });
}

extern "C" HDVSIM_API uint32_t HdvSimRefusedInterruptCount(void) {
  return Guarded(0u, [] { return Sim().RefusedInterruptCount(); });
}

extern "C" HDVSIM_API HRESULT HdvSimInterruptAt(uint32_t index, HDV_DEVICE* device, uint64_t* address,
                                                uint32_t* data) {
  return Guarded(kFail, [&] {
    InterruptRecord record{};
    const HRESULT hr = Sim().InterruptAt(index, &record);
    if (Failed(hr)) return hr;
    if (device != nullptr) *device = record.device;
    if (address != nullptr) *address = record.address;
    if (data != nullptr) *data = record.data;
    return kOk;
  });
}

extern "C" HDVSIM_API HRESULT HdvSimWaitForInterrupts(uint32_t count, uint32_t timeout_ms) {
  return Guarded(kFail, [&] { return Sim().WaitForInterrupts(count, timeout_ms); });
}

extern "C" HDVSIM_API void HdvSimClearInterrupts(void) {
  Guarded([] { Sim().ClearInterrupts(); });
}
