// Doorbells: a registered (BAR, offset, trigger value, flags) tuple and its event, and the
// rule by which a guest write matches one.
#pragma once

#include <cstdint>

#include "hdv/hdv_abi.h"
#include "platform/os.h"

namespace hdvsim {

struct Doorbell {
  uint32_t bar;
  uint64_t offset;
  uint64_t trigger_value;
  uint64_t flags;
  os::Event event;  // the simulator's duplicate of the device's event

  bool SameTuple(uint32_t other_bar, uint64_t other_offset, uint64_t other_value, uint64_t other_flags) const noexcept {
    return bar == other_bar && offset == other_offset && trigger_value == other_value && flags == other_flags;
  }
};

// Bytes a trigger size stands for; 0 for "any size".
constexpr uint32_t DoorbellSizeBytes(uint64_t flags) noexcept {
  switch (flags & ~HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE) {
    case HDV_DOORBELL_FLAG_TRIGGER_SIZE_BYTE:
      return 1;
    case HDV_DOORBELL_FLAG_TRIGGER_SIZE_WORD:
      return 2;
    case HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD:
      return 4;
    case HDV_DOORBELL_FLAG_TRIGGER_SIZE_QWORD:
      return 8;
    default:
      return 0;
  }
}

// Only a size code (0 to 4) and the any-value bit may be set; a trigger value must fit the size.
constexpr bool DoorbellFlagsValid(uint64_t flags, uint64_t trigger_value) noexcept {
  const uint64_t size_code = flags & ~HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE;
  if (size_code > HDV_DOORBELL_FLAG_TRIGGER_SIZE_QWORD) return false;
  if ((flags & HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE) != 0) return true;
  const uint32_t bytes = DoorbellSizeBytes(flags);
  return bytes == 0 || bytes == 8 || (trigger_value >> (8 * bytes)) == 0;
}

// A write of length bytes (1, 2, 4 or 8) with value (little-endian, zero-extended).
constexpr bool DoorbellMatches(const Doorbell& doorbell, uint32_t bar, uint64_t offset, uint32_t length,
                               uint64_t value) noexcept {
  if (doorbell.bar != bar || doorbell.offset != offset) return false;
  const uint32_t bytes = DoorbellSizeBytes(doorbell.flags);
  if (bytes != 0 && bytes != length) return false;
  return (doorbell.flags & HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE) != 0 || doorbell.trigger_value == value;
}

}  // namespace hdvsim
