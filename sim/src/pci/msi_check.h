// Whether an MSI a device sends is the one its guest programmed: the rules read the guest's
// own writes to the MSI capability (control, address, data), never the device's registers.
#pragma once

#include <cstdint>

#include "hdv/hdv_abi.h"

namespace hdvsim {

// The guest's MSI programming: the capability's dwords as the guest last wrote them.
struct GuestMsi {
  uint32_t control_dword = 0;  // id, next and message control (upper half)
  uint32_t address_low = 0;
  uint32_t address_high = 0;  // only for a 64-bit capability
  uint32_t data_dword = 0;
  bool is_64bit = false;
};

// kOk when MSI is enabled and (address, data) is one of its enabled vectors' messages: the
// programmed address, and the programmed data with its low log2(vectors) bits free; otherwise
// kInvalidArg.
HRESULT CheckMsiMessage(const GuestMsi& msi, uint64_t address, uint32_t data) noexcept;

}  // namespace hdvsim
