// What the NVMe function looks like on PCI: identity, class, BAR 0 and the MSI vectors it offers.
#pragma once

#include <libostrel/kit/kit.h>

#include <cstdint>

#include "registers.h"

namespace nvme {

// 0x0E57 is the made-up vendor of the examples; a product uses the vendor ID PCI-SIG assigned to it.
// Guests bind their NVMe driver by class, not by these IDs.
inline constexpr libostrel::kit::Identity kPciIdentity = {
    .vendor_id = 0x0E57,
    .device_id = 0x0E01,
    .revision_id = 0x01,
    .base_class = 0x01,  // mass storage
    .sub_class = 0x08,   // non-volatile memory
    .prog_if = 0x02,     // NVM Express
    .subsystem_vendor_id = 0x0E57,
    .subsystem_id = 0x0001,
};

inline constexpr uint8_t kRegisterBar = 0;
// A 64-bit memory BAR: BAR 0 and BAR 1 together, as NVMe requires.
inline constexpr libostrel::kit::Bar kBars[] = {libostrel::kit::Bar::Memory64(kRegisterBar, reg::kBarSize)};
// The completion queues may name vectors 0 to 7; the guest enables as many as it can use.
inline constexpr uint8_t kMsiVectors = 8;

// Identifies the kind of device to HDV; each instance has its own instance ID.
inline constexpr LibOstrelGuid kNvmeClassId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x00, 0x6e, 0x76, 0x6d, 0x65, 0x00, 0x01}};

}  // namespace nvme
