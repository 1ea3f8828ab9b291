// Little-endian loads and stores of 1 to 8 bytes at any offset of the configuration-space
// image, and the bounds rule that decides whether an access lies inside it. Callers hold
// the device mutex.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "config/pci_config_space.h"

namespace libostrel::image_bytes {

// Whether width bytes at offset lie wholly inside the image. Computed in 64 bits so that
// an offset near 2^32 cannot wrap around into range.
template <class T>
constexpr bool Fits(uint32_t offset) noexcept {
  return static_cast<uint64_t>(offset) + sizeof(T) <= kConfigSpaceSize;
}

// Assembled byte by byte, so the image layout is little-endian whatever the host's order
// and no alignment is needed. On a little-endian host that is one unaligned copy, which the
// compiler turns into a single load or store (the byte loop it does not always merge).
template <class T>
T Load(const PciConfigSpace& image, uint32_t offset) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
  }
  for (uint32_t i = sizeof(T); i-- > 0;) {
    value = static_cast<T>((static_cast<uint64_t>(value) << 8) | image[offset + i]);
  }
  return value;
}

template <class T>
void Store(PciConfigSpace& image, uint32_t offset, T value) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(image.data() + offset, &value, sizeof(T));
    return;
  }
  for (uint32_t i = 0; i < sizeof(T); ++i) {
    image[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

static_assert(Fits<uint8_t>(kConfigSpaceSize - 1) && !Fits<uint8_t>(kConfigSpaceSize));
static_assert(Fits<uint64_t>(kConfigSpaceSize - 8) && !Fits<uint64_t>(kConfigSpaceSize - 7));
static_assert(!Fits<uint32_t>(0xFFFFFFFDu), "no wrap-around near the top of the offset range");

}  // namespace libostrel::image_bytes
