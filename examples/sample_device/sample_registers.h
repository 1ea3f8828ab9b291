// Register layout of the sample DMA copy engine: identity, BARs, BAR 0 registers, MSI capability.
#pragma once

#include <cstdint>

namespace sample {

// ---- Identity ----
// 0x0E57 is a made-up vendor for examples; a product uses the vendor ID PCI-SIG assigned to it.
inline constexpr uint16_t kVendorId = 0x0E57;
inline constexpr uint16_t kDeviceId = 0xD3A0;
inline constexpr uint8_t kRevisionId = 0x01;
inline constexpr uint8_t kClassBase = 0x08;  // generic system peripheral
inline constexpr uint8_t kClassSub = 0x80;   // other
inline constexpr uint16_t kSubsystemVendorId = kVendorId;
inline constexpr uint16_t kSubsystemId = 0x0001;

// ---- Base address registers (both 32-bit memory) ----
inline constexpr uint8_t kRegisterBar = 0;
inline constexpr uint64_t kRegisterBarSize = 4 * 1024;
inline constexpr uint8_t kWindowBar = 2;  // prefetchable
inline constexpr uint64_t kWindowBarSize = 64 * 1024;

// ---- BAR 0: the register file (dwords; the DMA addresses are qwords, also reached as two dwords) ----
namespace reg {
inline constexpr uint64_t kId = 0x00;           // RO  kIdValue
inline constexpr uint64_t kScratch = 0x04;      // RW  any value, no effect
inline constexpr uint64_t kStatus = 0x08;       // RO  kStatus* bits
inline constexpr uint64_t kDoorbell = 0x0C;     // WO  a kCommand* code starts a job
inline constexpr uint64_t kDmaSource = 0x10;    // RW  guest physical address (qword)
inline constexpr uint64_t kDmaSourceHigh = 0x14;
inline constexpr uint64_t kDmaDestination = 0x18;  // RW  guest physical address (qword)
inline constexpr uint64_t kDmaDestinationHigh = 0x1C;
inline constexpr uint64_t kDmaLength = 0x20;    // RW  bytes, 1 to kWindowBarSize
inline constexpr uint64_t kIntStatus = 0x24;    // RO  kInt* bits raised by finished jobs
inline constexpr uint64_t kIntAck = 0x28;       // WO  write 1s to clear kIntStatus bits
}  // namespace reg

inline constexpr uint32_t kIdValue = 0x05D3A001;  // "DMA engine, register layout 1"

inline constexpr uint32_t kStatusBusy = 1u << 0;
inline constexpr uint32_t kStatusDone = 1u << 1;
inline constexpr uint32_t kStatusError = 1u << 2;

// Both commands copy DMA-length bytes from the source to the destination through the BAR 2 window,
// which keeps the last copied bytes for the guest to read.
inline constexpr uint32_t kCommandCopy = 1;        // by LibOstrelPciDevRead/WriteGuestMemory
inline constexpr uint32_t kCommandCopyMapped = 2;  // through guest-memory apertures

inline constexpr uint32_t kIntJobDone = 1u << 0;
inline constexpr uint32_t kIntJobError = 1u << 1;

// The MSI capability sits where the library reads it: 0x40, 64-bit address, one vector.
inline constexpr uint32_t kMsiOffset = 0x40;

}  // namespace sample
