// What the NVMe scenario's guest program and its host agree on: the namespace's size, and the
// stretch of it the guest fills with a known pseudo-random pattern, so the host can find it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace real_guest::nvme {

inline constexpr uint64_t kNamespaceBytes = 64ull << 20;
inline constexpr uint64_t kPatternOffset = 5ull << 20;  // bytes into the block device
inline constexpr size_t kPatternBytes = 1u << 20;
inline constexpr uint64_t kPatternSeed = 0x6e766d6520726777ull;

// The pattern's bytes, from a splitmix64 generator both sides run.
inline void FillPattern(uint8_t* out, size_t length) {
  uint64_t state = kPatternSeed;
  for (size_t i = 0; i < length; i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < length; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
  }
}

}  // namespace real_guest::nvme
