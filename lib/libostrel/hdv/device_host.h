// The process-wide HDV device host and its creation guard.
#pragma once

#include "hdv/hdv_abi.h"

namespace libostrel {

// Claims the creation guard and asks HDV for the host; S_OK without asking when the guard
// was already set. A refusal is logged and clears the guard, so the next call asks again.
HRESULT CreateDeviceHost(HCS_SYSTEM hcs_system) noexcept;
// Creates the host if no one claimed it yet; the current handle, null while there is none
// or while another caller's creation is still running.
HDV_HOST EnsureDeviceHost(HCS_SYSTEM hcs_system) noexcept;
// Tears the host down, if there is one, and clears the guard.
void DeleteDeviceHost() noexcept;

}  // namespace libostrel
