// GuestMemory: typed, span and scatter-gather access to guest physical memory, with ranges
// checked before any call; Aperture, a mapping of guest memory released on scope exit.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include "device_core.h"
#include "owner.h"
#include "status.h"

namespace libostrel::kit {

/// A stretch of guest physical memory.
struct GuestRange {
  uint64_t gpa = 0;     ///< guest physical address of its first byte
  uint64_t length = 0;  ///< in bytes
};

namespace detail {

// KitRangeWraps for a range whose end lies past 2^64 (one ending exactly there is fine);
// KitLengthTooLarge for one the library's 32-bit byte count cannot carry.
constexpr Status CheckRange(uint64_t gpa, uint64_t length) {
  if (length > std::numeric_limits<uint32_t>::max()) return Code::KitLengthTooLarge;
  if (length != 0 && gpa > std::numeric_limits<uint64_t>::max() - (length - 1)) return Code::KitRangeWraps;
  return Code::Success;
}

struct ApertureKey {
  std::shared_ptr<DeviceCore> core;
  void* address = nullptr;
};
inline void ReleaseAperture(const ApertureKey& key) noexcept {
  (void)LibOstrelPciDevPhysicalMemoryFreeMappedAddr(key.core->handle, key.address);
}

}  // namespace detail

/// A plain value written to guest memory whole. Anything that is a run of bytes already (a span, an
/// array of bytes) takes the span overload instead, so its contents are written and not the span
/// object itself.
template <typename T>
concept GuestValue = std::is_trivially_copyable_v<T> && !std::is_convertible_v<const T&, std::span<const uint8_t>> &&
                     !std::is_convertible_v<const T&, std::span<const std::byte>>;

/// Guest memory mapped into this process, writable. Released when it goes out of scope; it keeps
/// its device alive until then, since only the device can release it.
class Aperture {
 public:
  /// The mapped guest bytes.
  std::span<uint8_t> bytes() const { return bytes_; }

 private:
  friend class GuestMemory;
  Aperture(std::shared_ptr<detail::DeviceCore> core, void* address, uint32_t length)
      : owner_(detail::ApertureKey{std::move(core), address}), bytes_(static_cast<uint8_t*>(address), length) {}

  detail::Owner<detail::ApertureKey, &detail::ReleaseAperture> owner_;
  std::span<uint8_t> bytes_;
};

/// A view of one device's guest-memory calls, valid while its Device lives. Callable from any
/// thread; the calls take no device lock.
class GuestMemory {
 public:
  /// Device::Memory makes it.
  explicit GuestMemory(detail::DeviceCore* core) : core_(core) {}

  /// A value's bytes as they lie in guest memory (a descriptor, a ring entry).
  template <typename T>
    requires std::is_trivially_copyable_v<T>
  Result<T> Read(uint64_t gpa) const {
    T value{};
    const Status status = Read(gpa, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value));
    if (!status.ok()) return status;
    return value;
  }
  /// Writes a value's bytes to guest memory as they lie in the value.
  template <GuestValue T>
  Status Write(uint64_t gpa, const T& value) const {
    return Write(gpa, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), sizeof value));
  }

  /// Copies out.size() bytes at gpa into out; KitRangeWraps or KitLengthTooLarge before any call.
  Status Read(uint64_t gpa, std::span<std::byte> out) const {
    return Read(gpa, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }
  /// The same into bytes as uint8_t.
  Status Read(uint64_t gpa, std::span<uint8_t> out) const {
    if (const Status s = detail::CheckRange(gpa, out.size()); !s.ok()) return s;
    return Status::FromLibrary(
        LibOstrelPciDevReadGuestMemory(core_->handle, gpa, static_cast<uint32_t>(out.size()), out.data()));
  }
  /// Copies in to guest memory at gpa; the same checks as Read.
  Status Write(uint64_t gpa, std::span<const std::byte> in) const {
    return Write(gpa, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  }
  /// The same from bytes as uint8_t.
  Status Write(uint64_t gpa, std::span<const uint8_t> in) const {
    if (const Status s = detail::CheckRange(gpa, in.size()); !s.ok()) return s;
    return Status::FromLibrary(
        LibOstrelPciDevWriteGuestMemory(core_->handle, gpa, static_cast<uint32_t>(in.size()), in.data()));
  }

  /// Reads the ranges in order into out, which must be exactly as long as they are together
  /// (KitSizeMismatch). Every range is checked before the first read; a failing read stops there.
  Status Gather(std::span<const GuestRange> from, std::span<uint8_t> out) const {
    if (const Status s = CheckList(from, out.size()); !s.ok()) return s;
    for (const GuestRange& range : from) {
      if (const Status s = Read(range.gpa, out.first(range.length)); !s.ok()) return s;
      out = out.subspan(range.length);
    }
    return Code::Success;
  }
  /// Writes in across the ranges in order; the same checks as Gather.
  Status Scatter(std::span<const GuestRange> to, std::span<const uint8_t> in) const {
    if (const Status s = CheckList(to, in.size()); !s.ok()) return s;
    for (const GuestRange& range : to) {
      if (const Status s = Write(range.gpa, in.first(range.length)); !s.ok()) return s;
      in = in.subspan(range.length);
    }
    return Code::Success;
  }

  /// Maps length bytes at gpa; PhysicalMemoryGetAddrFailed if HDV refused.
  Result<Aperture> Map(uint64_t gpa, uint32_t length) const {
    if (const Status s = detail::CheckRange(gpa, length); !s.ok()) return s;
    void* address = nullptr;
    const LibOstrelStatus status = LibOstrelPciDevPhysicalMemoryGetAddr(core_->handle, gpa, length, &address);
    if (status != LibOstrelStatusSuccess) return Status::FromLibrary(status);
    return Aperture(core_->shared_from_this(), address, length);
  }

 private:
  static Status CheckList(std::span<const GuestRange> ranges, size_t buffer_size) {
    uint64_t total = 0;
    for (const GuestRange& range : ranges) {
      if (const Status s = detail::CheckRange(range.gpa, range.length); !s.ok()) return s;
      if (range.length > buffer_size - total) return Code::KitSizeMismatch;
      total += range.length;
    }
    return total == buffer_size ? Status(Code::Success) : Status(Code::KitSizeMismatch);
  }

  detail::DeviceCore* core_;
};

}  // namespace libostrel::kit
