// Helpers that render entry arguments the same way on both legs (no %p, whose form differs).
#pragma once

#include <cstdint>
#include <cstdio>

#include "hdv/hdv_abi.h"

namespace hdvsim {

inline unsigned long long Hex(const void* pointer) noexcept {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}

inline unsigned long long Hex(uint64_t value) noexcept { return static_cast<unsigned long long>(value); }

// A GUID in registry form, or "null".
struct GuidText {
  explicit GuidText(const GUID* guid) noexcept {
    if (guid == nullptr) {
      std::snprintf(text, sizeof(text), "null");
      return;
    }
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid->Data1), guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
                  guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  }
  char text[40];
};

}  // namespace hdvsim
