// Configuration-space register offsets and bit masks the library reads or writes: the
// type-0 header registers, the BAR type bits and the MSI capability at its fixed place.
#pragma once

#include <cstdint>

#include "config/pci_config_space.h"

namespace libostrel::config_layout {

// ---- Type-0 header ----
inline constexpr uint32_t kVendorId = 0x00;           // 16 bits
inline constexpr uint32_t kDeviceId = 0x02;           // 16 bits
inline constexpr uint32_t kCommand = 0x04;            // 16 bits
inline constexpr uint32_t kStatus = 0x06;             // 16 bits
inline constexpr uint32_t kRevisionId = 0x08;         // 8 bits
inline constexpr uint32_t kProgIf = 0x09;             // 8 bits
inline constexpr uint32_t kSubClass = 0x0A;           // 8 bits
inline constexpr uint32_t kBaseClass = 0x0B;          // 8 bits
inline constexpr uint32_t kHeaderType = 0x0E;         // 8 bits
inline constexpr uint32_t kBar0 = 0x10;               // six 32-bit registers
inline constexpr uint32_t kSubSystemVendorId = 0x2C;  // 16 bits
inline constexpr uint32_t kSubSystemId = 0x2E;        // 16 bits
inline constexpr uint32_t kCapabilityPointer = 0x34;  // 8 bits
inline constexpr uint32_t kInterruptLine = 0x3C;      // 8 bits
inline constexpr uint32_t kInterruptPin = 0x3D;       // 8 bits
inline constexpr uint32_t kHeaderSize = 0x40;

inline constexpr uint32_t kBarCount = 6;
inline constexpr uint32_t kBarStride = 4;
static_assert(kBarCount == LIBOSTREL_BAR_COUNT);

// Whether an index names one of the six BARs; every BAR operation and export refuses the others.
constexpr bool IsBarIndex(uint32_t bar_index) noexcept { return bar_index < kBarCount; }

// Register offset of BAR index (0 to 5).
constexpr uint32_t BarOffset(uint32_t bar_index) noexcept { return kBar0 + kBarStride * bar_index; }

// ---- BAR low bits ----
inline constexpr uint32_t kBarIoSpace = 1u << 0;
inline constexpr uint32_t kBarType64Bit = 2u << 1;  // type field (bits 2:1) = 10b
inline constexpr uint32_t kBarPrefetchable = 1u << 3;

// ---- MSI capability, read at these fixed offsets (64-bit message address form) ----
inline constexpr uint32_t kMsiCapabilityId = 0x40;  // 8 bits
inline constexpr uint32_t kMsiNextPointer = 0x41;   // 8 bits
inline constexpr uint32_t kMsiControl = 0x42;       // 16 bits
inline constexpr uint32_t kMsiAddressLow = 0x44;    // 32 bits
inline constexpr uint32_t kMsiAddressHigh = 0x48;   // 32 bits
inline constexpr uint32_t kMsiData = 0x4C;          // 16 bits
// A guest configuration write at exactly this offset starts the MSI examination.
inline constexpr uint32_t kMsiExaminationTrigger = kMsiCapabilityId;

inline constexpr uint16_t kMsiControlEnable = 1u << 0;
inline constexpr uint32_t kMsiControlMultipleEnableShift = 4;
inline constexpr uint16_t kMsiControlMultipleEnableMask = 7u << kMsiControlMultipleEnableShift;

static_assert(kDeviceId == kVendorId + 2 && kCommand == kDeviceId + 2 && kStatus == kCommand + 2);
static_assert(kProgIf == kRevisionId + 1 && kSubClass == kProgIf + 1 && kBaseClass == kSubClass + 1);
static_assert(BarOffset(kBarCount - 1) == 0x24 && BarOffset(kBarCount) == 0x28, "six BARs end at 0x28");
static_assert(kSubSystemId == kSubSystemVendorId + 2 && kInterruptPin == kInterruptLine + 1);
static_assert(kInterruptPin < kHeaderSize && kMsiCapabilityId == kHeaderSize, "MSI follows the header");
static_assert(kMsiControl == kMsiCapabilityId + 2 && kMsiAddressLow == kMsiCapabilityId + 4 &&
                  kMsiAddressHigh == kMsiAddressLow + 4 && kMsiData == kMsiAddressHigh + 4,
              "64-bit MSI capability layout");
static_assert((kBarIoSpace | kBarType64Bit | kBarPrefetchable) == 0xD, "BAR flag bits 0, 2 and 3");
static_assert(kMsiData + 2 <= kGuestConfigWindow, "the MSI capability lies in the guest's window");

}  // namespace libostrel::config_layout
