// PciConfigSpace: the byte image of a function's whole configuration space.
#pragma once

#include <array>
#include <cstdint>

#include "libostrel/libostrel.h"

namespace libostrel {

inline constexpr uint32_t kConfigSpaceSize = LIBOSTREL_CONFIG_SPACE_SIZE;  // 0xC64
// The guest sees offsets 0 to 3167 only: the image's last dword is host-only.
inline constexpr uint32_t kGuestConfigWindow = 3168;

using PciConfigSpace = std::array<uint8_t, kConfigSpaceSize>;
static_assert(sizeof(PciConfigSpace) == 3172);

}  // namespace libostrel
