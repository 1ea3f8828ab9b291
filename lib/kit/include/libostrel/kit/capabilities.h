// CapabilityChain: the capability list of the standard configuration area, built from values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bars.h"
#include "msix_table.h"
#include "pci_layout.h"
#include "status.h"

namespace libostrel::kit {

/// What a Power Management capability offers beyond D0 (CapabilityChain::AddPowerManagement).
struct PowerManagementOptions {
  /// No_Soft_Reset: a D3hot to D0 transition keeps the function's state, so a guest does not use
  /// it as a reset (Linux then offers no `pm` reset method for the function).
  bool no_soft_reset = false;
};

/// What a PCI Express capability offers (CapabilityChain::AddPciExpressEndpoint).
struct PciExpressOptions {
  /// Function Level Reset capable (Device Capabilities bit 28). The device then watches Device
  /// Control's Initiate Function Level Reset bit itself (the library calls it at no guest
  /// configuration write) and resets within 100 ms: ConfigSpace::ResetRegisters does the
  /// configuration registers' part.
  bool function_level_reset = false;
};

/// Each Add places one capability and checks it: on a dword between 0x40 and 0xFF
/// (KitCapabilityMisaligned), ending by 0x100 (KitCapabilityPastHeader), on bytes no other
/// capability holds, each rounded up to whole dwords (KitCapabilityOverlap). A refused Add changes
/// nothing. ConfigSpace::Apply writes the chain, links the next pointers in the order the
/// capabilities were added, points 0x34 at the first and sets the capability-list status bit.
class CapabilityChain {
 public:
  /// One capability as Apply writes it.
  struct Entry {
    uint8_t offset;                  ///< where it starts
    std::vector<uint8_t> bytes;      ///< byte 1, the next pointer, is filled at Apply
    std::vector<uint8_t> read_only;  ///< per byte, the bits real hardware keeps read-only to the guest
  };

  /// MSI in the form the library reads: at 0x40, 64-bit address, offering vectors (1, 2, 4, 8, 16
  /// or 32; KitMsiVectorCount for any other count), disabled until the guest enables it.
  Status AddMsi(uint8_t vectors = 1) {
    if (vectors == 0 || vectors > 32 || (vectors & (vectors - 1)) != 0) return Code::KitMsiVectorCount;
    uint8_t log2 = 0;
    while ((1u << log2) < vectors) ++log2;
    const uint16_t control = static_cast<uint16_t>(pci::msi::kControl64Bit | log2 << pci::msi::kControlCapableShift);
    std::vector<uint8_t> bytes(pci::msi::kLength, 0);
    bytes[0] = pci::kCapIdMsi;
    bytes[2] = static_cast<uint8_t>(control);
    bytes[3] = static_cast<uint8_t>(control >> 8);
    // The guest writes only MSI Enable and Multiple Message Enable of message control; the
    // address and data are its own.
    const uint16_t writable = pci::msi::kControlEnable | 0x7u << pci::msi::kControlEnabledShift;
    const auto read_only = static_cast<uint16_t>(~writable);
    return Add(static_cast<uint8_t>(pci::msi::kOffset), std::move(bytes),
               {{2, static_cast<uint8_t>(read_only)}, {3, static_cast<uint8_t>(read_only >> 8)}});
  }

  /// MSI-X at offset, disabled, its Function Mask clear, with the table and Pending Bit Array that
  /// layout places in bars (the BARs the device declares). Refused, and nothing added:
  /// KitMsixVectorCount for a table of no entry or more than 2048; KitMsixLayout for a table or
  /// PBA offset that is not a multiple of 8, a BAR that bars does not declare as memory, a table or
  /// PBA reaching past its BAR's end, the two sharing bytes, or a second MSI-X capability; the
  /// placement checks of every capability. Once applied, the kit serves the table and the PBA in
  /// the BAR itself (the model sees no access to them) and Msi::Signal sends through the table.
  Status AddMsix(uint8_t offset, const MsixLayout& layout, std::span<const Bar> bars) {
    if (layout.vectors == 0 || layout.vectors > pci::msix::kMaxVectors) return Code::KitMsixVectorCount;
    if (msix_) return Code::KitMsixLayout;
    const uint64_t table_bytes = uint64_t{layout.vectors} * pci::msix::kEntrySize;
    const uint64_t pba_bytes = pci::msix::PbaBytes(layout.vectors);
    if (!FitsMemoryBar(bars, layout.table_bar, layout.table_offset, table_bytes) ||
        !FitsMemoryBar(bars, layout.pba_bar, layout.pba_offset, pba_bytes)) {
      return Code::KitMsixLayout;
    }
    if (layout.table_bar == layout.pba_bar && layout.table_offset < layout.pba_offset + pba_bytes &&
        layout.pba_offset < layout.table_offset + table_bytes) {
      return Code::KitMsixLayout;
    }
    std::vector<uint8_t> bytes(pci::msix::kLength, 0);
    bytes[0] = pci::kCapIdMsix;
    const uint16_t control = static_cast<uint16_t>(layout.vectors - 1);
    bytes[2] = static_cast<uint8_t>(control);
    bytes[3] = static_cast<uint8_t>(control >> 8);
    const uint32_t table = layout.table_offset | layout.table_bar;
    const uint32_t pba = layout.pba_offset | layout.pba_bar;
    for (uint32_t i = 0; i < 4; ++i) {
      bytes[pci::msix::kTable + i] = static_cast<uint8_t>(table >> (8 * i));
      bytes[pci::msix::kPba + i] = static_cast<uint8_t>(pba >> (8 * i));
    }
    // The guest writes only Enable and Function Mask; the table size, the table's and the PBA's
    // places are the function's.
    const auto read_only = static_cast<uint16_t>(~(pci::msix::kControlEnable | pci::msix::kControlFunctionMask));
    std::vector<ReadOnlyBits> fixed = {{2, static_cast<uint8_t>(read_only)}, {3, static_cast<uint8_t>(read_only >> 8)}};
    for (uint8_t at = pci::msix::kTable; at < pci::msix::kLength; ++at) fixed.push_back({at, 0xFF});
    if (Status s = Add(offset, std::move(bytes), std::move(fixed)); !s.ok()) return s;
    msix_ = Msix{offset, layout};
    return Code::Success;
  }

  /// Power Management, version 3, D0 only, no PME.
  Status AddPowerManagement(uint8_t offset, PowerManagementOptions options = {}) {
    std::vector<uint8_t> bytes(8, 0);
    bytes[0] = pci::kCapIdPowerManagement;
    bytes[2] = 0x03;  // PMC: version 3
    if (options.no_soft_reset) bytes[pci::pm::kControl] = static_cast<uint8_t>(pci::pm::kControlNoSoftReset);
    // PMC, No_Soft_Reset, and the bridge extension and data bytes; the guest writes the rest of
    // the control/status register.
    return Add(offset, std::move(bytes),
               {{2, 0xFF}, {3, 0xFF}, {pci::pm::kControl, static_cast<uint8_t>(pci::pm::kControlNoSoftReset)},
                {6, 0xFF}, {7, 0xFF}});
  }

  /// PCI Express, capability version 2, endpoint, 128-byte payloads, a x1 link at 2.5 GT/s.
  Status AddPciExpressEndpoint(uint8_t offset, PciExpressOptions options = {}) {
    std::vector<uint8_t> bytes(0x3C, 0);
    bytes[0] = pci::kCapIdPciExpress;
    bytes[2] = 0x02;  // version 2, device/port type 0: endpoint
    if (options.function_level_reset) {
      bytes[pci::express::kDeviceCapabilities + 3] = static_cast<uint8_t>(pci::express::kDeviceCapabilitiesFlr >> 24);
    }
    bytes[0x0C] = 0x11;  // link capabilities: 2.5 GT/s, x1
    bytes[0x12] = 0x11;  // link status: the same, negotiated
    // The capabilities registers (PCI Express, device, link, slot, device 2, link 2, slot 2) and
    // the link status; the guest writes the control and status registers between them.
    constexpr uint8_t kReadOnlyRanges[][2] = {{0x02, 6}, {0x0C, 4}, {0x12, 6}, {0x24, 4}, {0x2C, 4}, {0x34, 4}};
    std::vector<ReadOnlyBits> read_only;
    for (const auto& [start, length] : kReadOnlyRanges) {
      for (uint8_t at = start; at < start + length; ++at) read_only.push_back({at, 0xFF});
    }
    return Add(offset, std::move(bytes), std::move(read_only));
  }

  /// Vendor-specific: the id, the next pointer, the length byte, then payload (up to 252 bytes).
  Status AddVendorSpecific(uint8_t offset, std::span<const uint8_t> payload) {
    if (payload.size() > 252) return Code::KitCapabilityPastHeader;
    std::vector<uint8_t> bytes(3 + payload.size());
    bytes[0] = pci::kCapIdVendorSpecific;
    bytes[2] = static_cast<uint8_t>(bytes.size());
    std::copy(payload.begin(), payload.end(), bytes.begin() + 3);
    // The length byte; the payload's meaning, writable parts included, is the device's.
    return Add(offset, std::move(bytes), {{2, 0xFF}});
  }

  /// In the order added, next pointers linked.
  std::vector<Entry> Linked() const {
    std::vector<Entry> linked = entries_;
    for (size_t i = 0; i < linked.size(); ++i) linked[i].bytes[1] = i + 1 < linked.size() ? linked[i + 1].offset : 0;
    return linked;
  }
  /// Whether no capability was added.
  bool empty() const { return entries_.empty(); }

  /// The MSI-X capability AddMsix placed: its offset and layout.
  struct Msix {
    uint8_t offset;      ///< where the capability starts
    MsixLayout layout;   ///< its table and PBA
  };
  /// The MSI-X capability, if one was added.
  const std::optional<Msix>& msix() const { return msix_; }

 private:
  static uint32_t RoundedEnd(uint32_t offset, size_t length) { return offset + ((static_cast<uint32_t>(length) + 3u) & ~3u); }

  // Bits of one byte of a capability that the guest cannot change; the ID and the next pointer
  // are always read-only.
  struct ReadOnlyBits {
    uint8_t at;
    uint8_t mask;
  };

  Status Add(uint8_t offset, std::vector<uint8_t> bytes, std::vector<ReadOnlyBits> read_only) {
    if (offset % 4 != 0 || offset < pci::kCapabilityAreaStart) return Code::KitCapabilityMisaligned;
    const uint32_t end = RoundedEnd(offset, bytes.size());
    if (end > pci::kCapabilityAreaEnd) return Code::KitCapabilityPastHeader;
    for (const Entry& other : entries_) {
      if (offset < RoundedEnd(other.offset, other.bytes.size()) && other.offset < end) return Code::KitCapabilityOverlap;
    }
    std::vector<uint8_t> mask(bytes.size(), 0);
    mask[0] = mask[1] = 0xFF;
    for (const ReadOnlyBits& bits : read_only) mask[bits.at] = bits.mask;
    entries_.push_back({offset, std::move(bytes), std::move(mask)});
    return Code::Success;
  }

  // Whether bytes of a table or PBA at offset of BAR index fit in a memory BAR of bars, the
  // offset a multiple of 8 (its low bits hold the BAR indicator).
  static bool FitsMemoryBar(std::span<const Bar> bars, uint8_t index, uint32_t offset, uint64_t bytes) {
    if (offset % 8 != 0) return false;
    for (const Bar& bar : bars) {
      if (bar.index != index) continue;
      return bar.kind != Bar::Kind::Io && bar.size >= bytes && offset <= bar.size - bytes;
    }
    return false;
  }

  std::vector<Entry> entries_;
  std::optional<Msix> msix_;
};

}  // namespace libostrel::kit
