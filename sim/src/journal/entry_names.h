// The names of the 13 HDV entry points, as journalled and as fault injection names them.
#pragma once

#include <array>
#include <string_view>

namespace hdvsim {

inline constexpr std::array<std::string_view, 13> kEntryNames = {
    "HdvInitializeDeviceHost",        "HdvInitializeDeviceHostEx",     "HdvTeardownDeviceHost",
    "HdvCreateDeviceInstance",        "HdvReadGuestMemory",            "HdvWriteGuestMemory",
    "HdvCreateGuestMemoryAperture",   "HdvDestroyGuestMemoryAperture", "HdvDeliverGuestInterrupt",
    "HdvRegisterDoorbell",            "HdvUnregisterDoorbell",         "HdvCreateSectionBackedMmioRange",
    "HdvDestroySectionBackedMmioRange"};

constexpr bool IsEntryName(std::string_view name) noexcept {
  for (std::string_view known : kEntryNames) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace hdvsim
