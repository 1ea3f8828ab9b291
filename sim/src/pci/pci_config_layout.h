// Configuration-space offsets and register bits the guest driver uses (type-0 header, MSI).
#pragma once

#include <cstdint>

namespace hdvsim::pci {

inline constexpr uint32_t kConfigSpaceSize = 4096;

inline constexpr uint32_t kVendorDevice = 0x00;
inline constexpr uint32_t kCommandStatus = 0x04;
inline constexpr uint32_t kClassRevision = 0x08;
inline constexpr uint32_t kHeaderTypeDword = 0x0C;  // header type in bits 23:16
inline constexpr uint32_t kBar0 = 0x10;
inline constexpr uint32_t kBarEnd = 0x28;  // one past BAR 5
inline constexpr uint32_t kSubsystem = 0x2C;
inline constexpr uint32_t kCapabilityPointer = 0x34;

inline constexpr uint16_t kNoDeviceVendor = 0xFFFF;

inline constexpr uint32_t kCommandIoSpace = 1u << 0;
inline constexpr uint32_t kCommandMemorySpace = 1u << 1;
inline constexpr uint32_t kCommandBusMaster = 1u << 2;
inline constexpr uint32_t kStatusCapabilityList = 1u << 4;  // of the 16-bit status register

// A capability's pointer must leave the 64-byte header; at most this many fit after it.
inline constexpr uint32_t kFirstCapabilityOffset = 0x40;
inline constexpr uint32_t kMaxCapabilities = (256 - 0x40) / 4;

// BAR register bits.
inline constexpr uint32_t kBarIo = 1u << 0;
inline constexpr uint32_t kBarIoReserved = 1u << 1;
inline constexpr uint32_t kBarTypeMask = 3u << 1;
inline constexpr uint32_t kBarType32 = 0u << 1;
inline constexpr uint32_t kBarType64 = 2u << 1;
inline constexpr uint32_t kBarPrefetchable = 1u << 3;
inline constexpr uint32_t kBarMemoryAddressMask = ~0xFu;
inline constexpr uint32_t kBarIoAddressMask = ~0x3u;

// MSI capability (ID 5): offsets from the capability's start.
inline constexpr uint8_t kMsiCapabilityId = 0x05;
inline constexpr uint32_t kMsiControlShift = 16;  // message control is the upper word of the first dword
inline constexpr uint32_t kMsiAddressLow = 0x04;
inline constexpr uint32_t kMsiAddressHigh = 0x08;
inline constexpr uint32_t kMsiData32 = 0x08;
inline constexpr uint32_t kMsiData64 = 0x0C;
inline constexpr uint16_t kMsiControlEnable = 1u << 0;
inline constexpr uint32_t kMsiControlMultipleCapableShift = 1;  // bits 3:1, log2 of the vectors offered
inline constexpr uint32_t kMsiControlMultipleEnableShift = 4;   // bits 6:4, log2 of the vectors enabled
inline constexpr uint16_t kMsiControlMultipleEnableMask = 7u << kMsiControlMultipleEnableShift;
inline constexpr uint16_t kMsiControl64Bit = 1u << 7;

// MSI-X capability (ID 0x11): offsets from the capability's start; its table lies in a BAR.
inline constexpr uint8_t kMsixCapabilityId = 0x11;
inline constexpr uint32_t kMsixControlShift = 16;         // message control: the first dword's upper word
inline constexpr uint32_t kMsixTable = 0x04;              // table offset (31:3) and BAR indicator (2:0)
inline constexpr uint32_t kMsixPba = 0x08;                // PBA offset and BAR indicator
inline constexpr uint16_t kMsixControlTableSizeMask = 0x7FF;
inline constexpr uint16_t kMsixControlFunctionMask = 1u << 14;
inline constexpr uint16_t kMsixControlEnable = 1u << 15;
inline constexpr uint32_t kMsixBarIndicatorMask = 0x7;
inline constexpr uint32_t kMsixEntrySize = 16;            // address low, address high, data, vector control
inline constexpr uint32_t kMsixVectorMasked = 1u << 0;    // of vector control

static_assert(kMsiData64 == kMsiAddressHigh + 4, "64-bit MSI data follows the high address");
static_assert(kBar0 + 6 * 4 == 0x28, "six BARs end at the CardBus pointer");

}  // namespace hdvsim::pci
