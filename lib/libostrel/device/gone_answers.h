// What a deleted device that HDV still calls answers: the HRESULT of the calls it refuses and
// the value of a configuration read.
#pragma once

#include <cstdint>

#include "hdv/hdv_abi.h"

namespace libostrel {

// HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED): Initialize, SetConfiguration, GetDetails and Start
// of a deleted device.
inline constexpr HRESULT kDeviceGone = static_cast<HRESULT>(0x80070651L);
// A configuration read of a function that is not there, as a PCI bus answers it.
inline constexpr uint32_t kGoneConfigValue = 0xFFFFFFFFu;

}  // namespace libostrel
