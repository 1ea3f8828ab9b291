// The MSI message that carries one interrupt vector, under the guest's multiple-message enable.
#pragma once

#include <cstdint>
#include <optional>

namespace nvme {

struct MsiMessage {
  uint64_t address;
  uint32_t data;
};

// The capability's fields as the guest programmed them.
struct MsiCapabilityState {
  uint16_t control;  // bit 0 enable, bits 6:4 multiple message enable (2^n vectors)
  uint64_t address;
  uint16_t data;
};

// With 2^n vectors enabled, the function may change only the low n bits of the data, so vector
// v is sent as the data with those bits replaced by v; a vector above the enabled count folds
// onto the enabled ones (the guest gave the function fewer vectors than it asked for). No
// message while MSI is disabled.
inline std::optional<MsiMessage> ComposeMsi(const MsiCapabilityState& msi, uint16_t vector) {
  if ((msi.control & 1) == 0) return std::nullopt;
  const unsigned enabled_log2 = (msi.control >> 4) & 7;
  const uint32_t low_bits = (1u << enabled_log2) - 1;
  return MsiMessage{msi.address, (msi.data & ~low_bits) | (vector & low_bits)};
}

}  // namespace nvme
