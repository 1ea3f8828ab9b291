// What the NVMe function looks like on PCI: identity, class, BAR 0 and the MSI vectors it offers.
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

// Identifies the kind of device to HDV; each instance has its own instance ID.
inline constexpr LibOstrelGuid kClassId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x00, 0x6e, 0x76, 0x6d, 0x65, 0x00, 0x01}};

}  // namespace nvme::pci
