// Configuration-space offsets and bits the kit reads and writes (type 0 header, MSI at 0x40, MSI-X).
#pragma once

#include <cstdint>

/// Configuration-space offsets and bits of the type 0 header.
namespace libostrel::kit::pci {

inline constexpr uint32_t kCommand = 0x04;                  ///< command register, 16 bits
inline constexpr uint16_t kCommandIo = 1u << 0;             ///< I/O space enable
inline constexpr uint16_t kCommandMemory = 1u << 1;         ///< memory space enable
inline constexpr uint16_t kCommandBusMaster = 1u << 2;      ///< bus master enable
inline constexpr uint32_t kStatus = 0x06;                   ///< status register, 16 bits
inline constexpr uint16_t kStatusCapabilityList = 1u << 4;  ///< the function has a capability list
inline constexpr uint32_t kBar0 = 0x10;                     ///< BAR 0; BAR n at kBar0 + 4 * n
inline constexpr uint32_t kCapabilityPointer = 0x34;        ///< the first capability's offset, 8 bits
/// Capabilities live between the end of the type 0 header and the end of the standard area.
inline constexpr uint32_t kCapabilityAreaStart = 0x40;
inline constexpr uint32_t kCapabilityAreaEnd = 0x100;  ///< one past the standard area's last byte

inline constexpr uint8_t kCapIdPowerManagement = 0x01;  ///< capability ID of Power Management
inline constexpr uint8_t kCapIdMsi = 0x05;              ///< capability ID of MSI
inline constexpr uint8_t kCapIdVendorSpecific = 0x09;   ///< capability ID of a vendor-specific capability
inline constexpr uint8_t kCapIdPciExpress = 0x10;       ///< capability ID of PCI Express
inline constexpr uint8_t kCapIdMsix = 0x11;             ///< capability ID of MSI-X

/// The MSI capability in the one form the library reads: 64-bit address, no per-vector masking.
namespace msi {
inline constexpr uint32_t kOffset = 0x40;                 ///< capability ID, next pointer
inline constexpr uint32_t kControl = kOffset + 0x02;      ///< message control, 16 bits
inline constexpr uint32_t kAddressLow = kOffset + 0x04;   ///< message address, bits 31:0
inline constexpr uint32_t kAddressHigh = kOffset + 0x08;  ///< message address, bits 63:32
inline constexpr uint32_t kData = kOffset + 0x0C;         ///< message data, 16 bits
inline constexpr uint32_t kLength = 0x10;                 ///< bytes of the capability
inline constexpr uint16_t kControlEnable = 1u << 0;       ///< MSI enable
inline constexpr uint16_t kControlCapableShift = 1;       ///< bits 3:1, log2 of the vectors offered
inline constexpr uint16_t kControlEnabledShift = 4;       ///< bits 6:4, log2 of the vectors the guest enabled
inline constexpr uint16_t kControl64Bit = 1u << 7;        ///< 64-bit address capable
}  // namespace msi

/// The MSI-X capability (offsets from its start) and its table and Pending Bit Array in a BAR.
namespace msix {
inline constexpr uint32_t kControl = 0x02;                ///< message control, 16 bits
inline constexpr uint32_t kTable = 0x04;                  ///< table offset (bits 31:3) and BAR indicator (2:0)
inline constexpr uint32_t kPba = 0x08;                    ///< PBA offset (bits 31:3) and BAR indicator (2:0)
inline constexpr uint32_t kLength = 0x0C;                 ///< bytes of the capability
inline constexpr uint16_t kControlTableSizeMask = 0x7FF;  ///< bits 10:0, the table's entries minus one
inline constexpr uint16_t kControlFunctionMask = 1u << 14;  ///< every vector masked, whatever its own bit
inline constexpr uint16_t kControlEnable = 1u << 15;      ///< MSI-X enable
inline constexpr uint32_t kBarIndicatorMask = 0x7;        ///< the low bits of kTable and kPba
inline constexpr uint32_t kMaxVectors = 2048;             ///< the most a table can hold
inline constexpr uint32_t kEntrySize = 16;                ///< address low, address high, data, vector control
inline constexpr uint32_t kEntryAddressLow = 0x0;         ///< message address, bits 31:0
inline constexpr uint32_t kEntryAddressHigh = 0x4;        ///< message address, bits 63:32
inline constexpr uint32_t kEntryData = 0x8;               ///< message data, 32 bits
inline constexpr uint32_t kEntryVectorControl = 0xC;      ///< bit 0: the vector's Mask bit
inline constexpr uint32_t kVectorMasked = 1u << 0;        ///< vector control's Mask bit
/// Bytes of a Pending Bit Array for this many vectors: a bit each, in whole qwords.
constexpr uint32_t PbaBytes(uint32_t vectors) { return (vectors + 63) / 64 * 8; }
}  // namespace msix

/// The Power Management capability's control/status register (offset from its start) and bits.
namespace pm {
inline constexpr uint32_t kControl = 0x04;                ///< control/status register, 16 bits
inline constexpr uint16_t kControlPowerStateMask = 0x3;   ///< bits 1:0, D0 to D3hot
inline constexpr uint16_t kControlNoSoftReset = 1u << 3;  ///< D3hot to D0 keeps the function's state
}  // namespace pm

/// The PCI Express capability's registers (offsets from its start) that a Function Level Reset
/// involves.
namespace express {
inline constexpr uint32_t kDeviceCapabilities = 0x04;            ///< 32 bits
inline constexpr uint32_t kDeviceCapabilitiesFlr = 1u << 28;     ///< Function Level Reset capable
inline constexpr uint32_t kDeviceControl = 0x08;                 ///< 16 bits
inline constexpr uint16_t kDeviceControlMaxPayload = 0x7u << 5;  ///< bits 7:5, kept across a Function Level Reset
inline constexpr uint16_t kDeviceControlInitiateFlr = 1u << 15;  ///< the guest writes 1 to reset the function
inline constexpr uint32_t kLinkControl = 0x10;                   ///< 16 bits, the link's: kept across one
}  // namespace express

static_assert(msi::kData + 2 <= msi::kOffset + msi::kLength, "the MSI fields fit its length");

}  // namespace libostrel::kit::pci
