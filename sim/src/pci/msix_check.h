// Whether an MSI-X message a device sends is one its guest programmed: the rules read the guest's
// own writes (message control in configuration space, the table through the BAR), never the
// device's copy of them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hdv/hdv_abi.h"

namespace hdvsim {

// One table entry as the guest last wrote it; a vector is masked until the guest clears its bit.
struct GuestMsixEntry {
  uint32_t address_low = 0;
  uint32_t address_high = 0;
  uint32_t data = 0;
  uint32_t vector_control = 1;  // the Mask bit, as at reset
  bool programmed = false;      // the guest wrote the address since power-on
};

// Where the guest driver found the capability, and the guest's side of the table.
struct GuestMsix {
  uint32_t offset = 0;  // 0: none found
  uint32_t table_bar = 0;
  uint64_t table_offset = 0;
  std::vector<GuestMsixEntry> entries;

  bool TableHolds(uint32_t bar, uint64_t at, uint32_t length) const noexcept;
  // A guest write of length bytes at BAR offset at, for the bytes that fall on the table.
  void ObserveWrite(uint32_t bar, uint64_t at, uint32_t length, const uint8_t* bytes) noexcept;
};

// kOk when MSI-X is enabled with the Function Mask clear (control is message control as the guest
// wrote it) and (address, data) is the message of a programmed, unmasked entry; otherwise
// kInvalidArg: a message to a masked or unprogrammed entry is the device's fault.
HRESULT CheckMsixMessage(const GuestMsix& msix, uint16_t control, uint64_t address, uint32_t data) noexcept;
// The index of the first programmed, unmasked entry whose message is (address, data), when
// CheckMsixMessage would accept it; none otherwise.
std::optional<uint32_t> MatchMsixEntry(const GuestMsix& msix, uint16_t control, uint64_t address,
                                       uint32_t data) noexcept;

}  // namespace hdvsim
