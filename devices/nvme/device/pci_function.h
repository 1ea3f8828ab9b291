// What the NVMe function looks like on PCI: identity, class, BAR 0, the MSI and MSI-X vectors it
// offers and where its capabilities are.
// Plain values, so a guest-side program can name them too.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>

#include "registers.h"

namespace nvme::pci {

// 0x0E57 is the made-up vendor of the examples; a product uses the vendor ID PCI-SIG assigned to it.
// Guests bind their NVMe driver by class, not by these IDs.
inline constexpr uint16_t kVendorId = 0x0E57;
inline constexpr uint16_t kDeviceId = 0x0E01;
inline constexpr uint8_t kRevisionId = 0x01;
inline constexpr uint8_t kBaseClass = 0x01;  // mass storage
inline constexpr uint8_t kSubClass = 0x08;   // non-volatile memory
inline constexpr uint8_t kProgIf = 0x02;     // NVM Express
inline constexpr uint16_t kSubsystemVendorId = kVendorId;
inline constexpr uint16_t kSubsystemId = 0x0001;

// A 64-bit memory BAR, BAR 0 and BAR 1 together, as NVMe requires.
inline constexpr uint8_t kRegisterBar = 0;
inline constexpr uint64_t kRegisterBarSize = reg::kBarSize;
// The completion queues may name vectors 0 to 7; the guest enables as many as it can use.
inline constexpr uint8_t kMsiVectors = 8;
// MSI-X, for guests that grant a function one MSI message only (x86 Linux without interrupt
// remapping): a table entry per vector, so each queue keeps a vector of its own. The table and
// its Pending Bit Array sit on pages of their own in BAR 0, after the doorbells.
inline constexpr uint8_t kMsixCapability = 0xC0;  // after PCI Express (0x80 to 0xBB)
inline constexpr uint16_t kMsixVectors = kMsiVectors;
inline constexpr uint32_t kMsixTableOffset = 0x2000;
inline constexpr uint32_t kMsixPbaOffset = 0x3000;
static_assert(kMsixPbaOffset + 8 <= kRegisterBarSize, "the PBA fits in BAR 0");

// MSI is at 0x40 (where the library reads it), then Power Management and PCI Express, where QEMU's
// own NVMe function has them. Power Management says No_Soft_Reset (D3hot and back keeps the
// controller as it was); PCI Express offers Function Level Reset, the reset Linux then uses.
inline constexpr uint8_t kPowerManagementOffset = 0x60;
inline constexpr uint8_t kPciExpressOffset = 0x80;

// Identifies the kind of device to HDV; each instance has its own instance ID.
inline constexpr LibOstrelGuid kClassId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x00, 0x6e, 0x76, 0x6d, 0x65, 0x00, 0x01}};

}  // namespace nvme::pci
