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

  // Numbered one by one, so that a value in a log line is found here without counting.
  KitNoDevice = 0x100,               ///< the library answered success without a device (out of memory)
  KitOutOfRange = 0x101,             ///< an offset or index outside what it addresses
  KitRangeWraps = 0x102,             ///< a guest range that runs past 2^64
  KitLengthTooLarge = 0x103,         ///< a length the library's 32-bit byte count cannot carry
  KitSizeMismatch = 0x104,           ///< a scatter-gather list and its buffer differ in size
  KitBadBar = 0x105,                 ///< a BAR declaration PCI cannot express
  KitCapabilityOverlap = 0x106,      ///< a capability on bytes another one holds
  KitCapabilityMisaligned = 0x107,   ///< a capability not on a dword inside the device-specific area
  KitCapabilityPastHeader = 0x108,   ///< a capability reaching past 0xFF
  KitMsiAbsent = 0x109,              ///< no 64-bit MSI capability at 0x40
  KitBusMasterDisabled = 0x10A,      ///< the guest has not allowed the function to master the bus
  KitMsiDisabled = 0x10B,            ///< the guest has not enabled MSI
  KitMsiVectorNotEnabled = 0x10C,    ///< a vector at or above the count the guest enabled
  KitMsiUnsettled = 0x10D,           ///< the guest kept reprogramming the capability while it was read
  KitRegionOverlap = 0x10E,          ///< a region on BAR bytes a live region of the kit already holds
  KitRegionNotPageAligned = 0x10F,   ///< a region offset or size that is not a whole number of pages
  KitRegisterOverlap = 0x110,        ///< a register on bytes another register holds
  KitRegisterMisaligned = 0x111,     ///< a register width other than 1, 2, 4, 8 or not aligned to it
  KitMsiVectorCount = 0x112,         ///< an MSI capability offering other than 1, 2, 4, 8, 16 or 32 vectors
  KitNotRegistered = 0x113,          ///< a region asked for before Register succeeded (HDV maps none then)
  KitMsixAbsent = 0x114,             ///< no MSI-X capability was applied through the kit
  KitMsixDisabled = 0x115,           ///< the guest has not enabled MSI-X
  KitMsixMasked = 0x116,             ///< the vector is masked: its Pending bit is set, the message waits for the unmask
  KitMsixLayout = 0x117,             ///< an MSI-X table or PBA outside its memory BAR, misaligned, or on the other's bytes
  KitMsixVectorCount = 0x118,        ///< an MSI-X table of no entry or of more than 2048
  /// storage a device cannot serve: no blocks, a block size it does not offer, or more bytes than 64 bits count
  KitStorageSize = 0x119,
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
    case Code::KitMsiVectorCount: return "KitMsiVectorCount";
    case Code::KitNotRegistered: return "KitNotRegistered";
    case Code::KitMsixAbsent: return "KitMsixAbsent";
    case Code::KitMsixDisabled: return "KitMsixDisabled";
    case Code::KitMsixMasked: return "KitMsixMasked";
    case Code::KitMsixLayout: return "KitMsixLayout";
    case Code::KitMsixVectorCount: return "KitMsixVectorCount";
    case Code::KitStorageSize: return "KitStorageSize";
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
