// The HRESULTs the simulator answers, beyond those hdv/hdv_abi.h names, and the mapping of
// platform failures onto them.
#pragma once

#include "hdv/hdv_abi.h"
#include "platform/os.h"

namespace hdvsim {

inline constexpr HRESULT kOk = HDV_S_OK;
inline constexpr HRESULT kFail = HDV_E_FAIL;
inline constexpr HRESULT kPointer = HDV_E_POINTER;
inline constexpr HRESULT kInvalidArg = HDV_E_INVALIDARG;
inline constexpr HRESULT kHandle = HDV_E_HANDLE;
inline constexpr HRESULT kOutOfMemory = HDV_E_OUTOFMEMORY;
inline constexpr HRESULT kNotFound = HDV_E_NOT_FOUND;
inline constexpr HRESULT kAlreadyExists = HDV_E_ALREADY_EXISTS;
inline constexpr HRESULT kNotReady = HDV_E_NOT_READY;
inline constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);  // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)
inline constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139Fu);  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
inline constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u);       // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

constexpr HRESULT HresultOf(os::Failure failure) noexcept {
  switch (failure) {
    case os::Failure::kNone:
      return kOk;
    case os::Failure::kBadHandle:
      return kHandle;
    case os::Failure::kOutOfRange:
      return kInvalidArg;
    case os::Failure::kDenied:
      return kAccessDenied;
    case os::Failure::kNoMemory:
      return kOutOfMemory;
  }
  return kFail;
}

constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }

}  // namespace hdvsim
