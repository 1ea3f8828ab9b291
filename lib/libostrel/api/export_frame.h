// The frame every export shares: argument checks first (status 2), the device operation,
// the HRESULT mapped to the export's own status with a level-1 line, one success line
// after the locks are released, and a barrier that keeps every exception inside.
#pragma once

#include <new>

#include "device/pci_device.h"
#include "hdv/hdv_abi.h"
#include "libostrel/libostrel.h"
#include "logging/ostrel_logger.h"

namespace libostrel::api {

inline bool Failed(HRESULT hr) noexcept { return hr < 0; }

// Prints an HRESULT with %x.
inline unsigned HrBits(HRESULT hr) noexcept { return static_cast<unsigned>(hr); }

inline PciDevice* Device(LibOstrelPciDev* device) noexcept { return PciDevice::FromHandle(device); }

// The export's status for its operation's HRESULT: success for any value that is not
// negative; for a failure, the export's level-1 line, which prints the HRESULT first and then
// the values that identify the call, and the export's own failure status.
template <class... Values>
LibOstrelStatus StatusOf(HRESULT hr, LibOstrelStatus failure, const wchar_t* failure_line, Values... values) noexcept {
  if (!Failed(hr)) return LibOstrelStatusSuccess;
  Logger().Write(LibOstrelLogLevelError, failure_line, HrBits(hr), values...);
  return failure;
}

// Runs an export's body; an exception (memory exhausted, a lock that cannot be taken, a
// host callback that throws) ends the call with on_exception instead of leaving the export.
template <class Body>
LibOstrelStatus Guarded(LibOstrelStatus on_exception, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_exception;
  }
}

}  // namespace libostrel::api
