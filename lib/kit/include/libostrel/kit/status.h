// Status and Result: the answer of every kit call, carrying the library's status or the kit's refusal.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace libostrel::kit {

/// The library's statuses keep their values; the kit's own refusals start at 0x100, so one number
/// says who answered. A kit refusal means no library call was made for that request.
enum class Code : int32_t {
  Success = LibOstrelStatusSuccess,
  InvalidArgument = LibOstrelStatusInvalidArgument,
  IoRegionOpRegisterFailed = LibOstrelStatusIoRegionOpRegisterFailed,
  PhysicalMemoryGetAddrFailed = LibOstrelStatusPhysicalMemoryGetAddrFailed,
  WriteGuestMemoryFailed = LibOstrelStatusWriteGuestMemoryFailed,
  GuestAccessFailed = LibOstrelStatusGuestAccessFailed,
  MmioRegionMapFailed = LibOstrelStatusMmioRegionMapFailed,
  DeviceHostUnavailable = LibOstrelStatusDeviceHostUnavailable,
  RegisterFailed = LibOstrelStatusRegisterFailed,
  LifeCycleOpRegisterFailed = LibOstrelStatusLifeCycleOpRegisterFailed,
  PhysicalMemoryFreeFailed = LibOstrelStatusPhysicalMemoryFreeFailed,

  KitNoDevice = 0x100,         ///< the library answered success without a device (out of memory)
  KitOutOfRange,               ///< an offset or index outside what it addresses
  KitRangeWraps,               ///< a guest range that runs past 2^64
  KitLengthTooLarge,           ///< a length the library's 32-bit byte count cannot carry
  KitSizeMismatch,             ///< a scatter-gather list and its buffer differ in size
  KitBadBar,                   ///< a BAR declaration PCI cannot express
  KitCapabilityOverlap,        ///< a capability on bytes another one holds
  KitCapabilityMisaligned,     ///< a capability not on a dword inside the device-specific area
  KitCapabilityPastHeader,     ///< a capability reaching past 0xFF
  KitMsiAbsent,                ///< no 64-bit MSI capability at 0x40
  KitBusMasterDisabled,        ///< the guest has not allowed the function to master the bus
  KitMsiDisabled,              ///< the guest has not enabled MSI
  KitMsiVectorNotEnabled,      ///< a vector at or above the count the guest enabled
  KitMsiUnsettled,             ///< the guest kept reprogramming the capability while it was read
  KitRegionOverlap,            ///< a region on BAR bytes a live region of the kit already holds
  KitRegionNotPageAligned,     ///< a region offset or size that is not a whole number of pages
  KitRegisterOverlap,          ///< a register on bytes another register holds
  KitRegisterMisaligned,       ///< a register width other than 1, 2, 4, 8 or not aligned to it
};

/// The name of a code, e.g. "MmioRegionMapFailed" or "KitMsiDisabled".
constexpr const char* CodeName(Code code) {
  switch (code) {
    case Code::Success: return "Success";
    case Code::InvalidArgument: return "InvalidArgument";
    case Code::IoRegionOpRegisterFailed: return "IoRegionOpRegisterFailed";
    case Code::PhysicalMemoryGetAddrFailed: return "PhysicalMemoryGetAddrFailed";
    case Code::WriteGuestMemoryFailed: return "WriteGuestMemoryFailed";
    case Code::GuestAccessFailed: return "GuestAccessFailed";
    case Code::MmioRegionMapFailed: return "MmioRegionMapFailed";
    case Code::DeviceHostUnavailable: return "DeviceHostUnavailable";
    case Code::RegisterFailed: return "RegisterFailed";
    case Code::LifeCycleOpRegisterFailed: return "LifeCycleOpRegisterFailed";
    case Code::PhysicalMemoryFreeFailed: return "PhysicalMemoryFreeFailed";
    case Code::KitNoDevice: return "KitNoDevice";
    case Code::KitOutOfRange: return "KitOutOfRange";
    case Code::KitRangeWraps: return "KitRangeWraps";
    case Code::KitLengthTooLarge: return "KitLengthTooLarge";
    case Code::KitSizeMismatch: return "KitSizeMismatch";
    case Code::KitBadBar: return "KitBadBar";
    case Code::KitCapabilityOverlap: return "KitCapabilityOverlap";
    case Code::KitCapabilityMisaligned: return "KitCapabilityMisaligned";
    case Code::KitCapabilityPastHeader: return "KitCapabilityPastHeader";
    case Code::KitMsiAbsent: return "KitMsiAbsent";
    case Code::KitBusMasterDisabled: return "KitBusMasterDisabled";
    case Code::KitMsiDisabled: return "KitMsiDisabled";
    case Code::KitMsiVectorNotEnabled: return "KitMsiVectorNotEnabled";
    case Code::KitMsiUnsettled: return "KitMsiUnsettled";
    case Code::KitRegionOverlap: return "KitRegionOverlap";
    case Code::KitRegionNotPageAligned: return "KitRegionNotPageAligned";
    case Code::KitRegisterOverlap: return "KitRegisterOverlap";
    case Code::KitRegisterMisaligned: return "KitRegisterMisaligned";
  }
  return "Unknown";  // a status a newer library added
}

/// The outcome of one call. [[nodiscard]]: a caller who means to ignore it says so with a cast.
class [[nodiscard]] Status {
 public:
  /// Success.
  constexpr Status() = default;
  /// A code converts to its status.
  constexpr Status(Code code) : code_(code) {}  // NOLINT: a code is a status
  /// The library's answer, its value kept.
  static constexpr Status FromLibrary(LibOstrelStatus status) { return Status(static_cast<Code>(status)); }

  constexpr bool ok() const { return code_ == Code::Success; }  ///< whether it is Success
  constexpr Code code() const { return code_; }  ///< the code
  /// The number: the library's LibOstrelStatus, or a kit code from 0x100.
  constexpr int32_t value() const { return static_cast<int32_t>(code_); }
  constexpr const char* name() const { return CodeName(code_); }  ///< CodeName of the code
  constexpr bool operator==(const Status&) const = default;  ///< the same code

 private:
  Code code_ = Code::Success;
};

/// A value, or the status that says why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  /// A failure.
  Result(Status status) : status_(status) {}  // NOLINT: a failure converts
  /// A failure, by its code.
  Result(Code code) : status_(code) {}        // NOLINT: so does its code
  /// A value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: so does a value

  bool ok() const { return value_.has_value(); }  ///< whether it holds a value
  Status status() const { return status_; }  ///< Success with a value, else why there is none
  /// The value: only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }        ///< the value: only when ok()
  T&& value() && { return std::move(*value_); }      ///< the value, moved out: only when ok()
  T* operator->() { return &*value_; }               ///< the value's members: only when ok()
  const T* operator->() const { return &*value_; }   ///< the value's members: only when ok()
  T& operator*() & { return *value_; }               ///< the value: only when ok()
  const T& operator*() const& { return *value_; }    ///< the value: only when ok()
  /// The value, or fallback when there is none.
  T value_or(T fallback) const& { return value_ ? *value_ : fallback; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace libostrel::kit
