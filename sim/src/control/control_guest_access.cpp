// Control calls: the guest's configuration cycles, BAR accesses and its driver.
#include "hdv/entry_frame.h"
#include "vm/guest_driver.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HdvSimConfigRead(HDV_DEVICE device, uint32_t offset, uint32_t* value) {
  return Guarded(kFail, [&] { return Sim().ConfigRead(device, offset, value); });
}

extern "C" HDVSIM_API HRESULT HdvSimConfigWrite(HDV_DEVICE device, uint32_t offset, uint32_t value) {
  return Guarded(kFail, [&] { return Sim().ConfigWrite(device, offset, value); });
}

extern "C" HDVSIM_API HRESULT HdvSimBarRead(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length,
                                            void* data) {
  return Guarded(kFail, [&] { return Sim().BarRead(device, bar, offset, length, data); });
}

extern "C" HDVSIM_API HRESULT HdvSimBarWrite(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length,
                                             const void* data) {
  return Guarded(kFail, [&] { return Sim().BarWrite(device, bar, offset, length, data); });
}

extern "C" HDVSIM_API HRESULT HdvSimSetBarForwarding(HDV_DEVICE device, int32_t forward) {
  return Guarded(kFail, [&] { return Sim().SetBarForwarding(device, forward != 0); });
}

extern "C" HDVSIM_API HRESULT HdvSimEnumerate(HDV_DEVICE device, HdvSimEnumeration* out) {
  return Guarded(kFail, [&] { return Enumerate(device, out); });
}

extern "C" HDVSIM_API HRESULT HdvSimProgramMsi(HDV_DEVICE device, uint64_t address, uint32_t data) {
  return Guarded(kFail, [&] { return ProgramMsi(device, address, data, 1); });
}

extern "C" HDVSIM_API HRESULT HdvSimProgramMsiVectors(HDV_DEVICE device, uint64_t address, uint32_t data,
                                                      uint32_t vectors) {
  return Guarded(kFail, [&] { return ProgramMsi(device, address, data, vectors); });
}

extern "C" HDVSIM_API HRESULT HdvSimProgramMsix(HDV_DEVICE device, uint32_t vector, uint64_t address, uint32_t data) {
  return Guarded(kFail, [&] { return ProgramMsix(device, vector, address, data); });
}

extern "C" HDVSIM_API HRESULT HdvSimMaskMsixVector(HDV_DEVICE device, uint32_t vector, int32_t masked) {
  return Guarded(kFail, [&] { return MaskMsixVector(device, vector, masked != 0); });
}
