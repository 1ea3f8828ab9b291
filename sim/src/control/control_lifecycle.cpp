// Control calls: the VM powering devices on and off.
#include "hdv/entry_frame.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HdvSimSetConfigurationStrings(uint32_t count, const wchar_t* const* values) {
  return Guarded(kOutOfMemory, [&] { return Sim().SetConfigurationStrings(count, values); });
}

extern "C" HDVSIM_API HRESULT HdvSimPowerOn(HDV_DEVICE device) {
  return Guarded(kFail, [&] { return Sim().PowerOn(device); });
}

extern "C" HDVSIM_API HRESULT HdvSimPowerOff(HDV_DEVICE device) {
  return Guarded(kFail, [&] { return Sim().PowerOff(device); });
}

extern "C" HDVSIM_API HRESULT HdvSimGetDetails(HDV_DEVICE device, HDV_PCI_PNP_ID* pnp_id, uint32_t count,
                                               uint32_t* probed_bars) {
  return Guarded(kFail, [&] { return Sim().GetDetails(device, pnp_id, count, probed_bars); });
}
