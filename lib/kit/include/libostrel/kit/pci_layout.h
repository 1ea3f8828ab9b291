// Configuration-space offsets and bits the kit reads and writes (type 0 header, MSI at 0x40).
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

static_assert(msi::kData + 2 <= msi::kOffset + msi::kLength, "the MSI fields fit its length");

}  // namespace libostrel::kit::pci
