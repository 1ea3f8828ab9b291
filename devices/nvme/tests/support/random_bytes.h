// RandomBytes: reproducible pseudo-random test data.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace nvme_test {

// The same bytes for the same seed, so a test can make them again to compare.
inline std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

}  // namespace nvme_test
