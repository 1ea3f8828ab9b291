// ConfigSpace: typed access to a device's configuration-space image, its identity, BARs and
// capability chain.
#pragma once

#include <libostrel/libostrel.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "bars.h"
#include "capabilities.h"
#include "device_core.h"
#include "pci_layout.h"
#include "status.h"

namespace libostrel::kit {

/// The command register's state as the guest last wrote it (ConfigSpace::Command).
struct CommandState {
  uint16_t value = 0;          ///< the whole register
  bool io_decode = false;      ///< bit 0: the function answers its I/O BARs
  bool memory_decode = false;  ///< bit 1: the function answers its memory BARs
  bool bus_master = false;     ///< bit 2: the function may read and write guest memory and send MSIs
};

/// The identity and class registers, as ConfigSpace::SetIdentity writes them.
struct Identity {
  uint16_t vendor_id = 0;            ///< 0x00
  uint16_t device_id = 0;            ///< 0x02
  uint8_t revision_id = 0;           ///< 0x08
  uint8_t base_class = 0;            ///< 0x0B
  uint8_t sub_class = 0;             ///< 0x0A
  uint8_t prog_if = 0;               ///< 0x09, the programming interface
  uint16_t subsystem_vendor_id = 0;  ///< 0x2C
  uint16_t subsystem_id = 0;         ///< 0x2E
};

/// A view of one device, valid while its Device lives. Each call is one or a few library accesses
/// under the device lock; a sequence of calls is not atomic against the guest.
class ConfigSpace {
 public:
  /// Device::Config makes it.
  explicit ConfigSpace(detail::DeviceCore* core) : core_(core) {}

  /// T is uint8_t, uint16_t, uint32_t or uint64_t. An access reaching past the image is refused
  /// (KitOutOfRange); the library would answer success and 0 for a read, and drop a write.
  template <typename T>
  Result<T> Read(uint32_t offset) const {
    if (!Fits<T>(offset)) return Code::KitOutOfRange;
    T value{};
    LibOstrelStatus status = LibOstrelStatusSuccess;
    if constexpr (std::is_same_v<T, uint8_t>) status = LibOstrelPciDevGetConfigByte(core_->handle, offset, &value);
    if constexpr (std::is_same_v<T, uint16_t>) status = LibOstrelPciDevGetConfigWord(core_->handle, offset, &value);
    if constexpr (std::is_same_v<T, uint32_t>) status = LibOstrelPciDevGetConfigDWord(core_->handle, offset, &value);
    if constexpr (std::is_same_v<T, uint64_t>) status = LibOstrelPciDevGetConfigQWord(core_->handle, offset, &value);
    if (status != LibOstrelStatusSuccess) return Status::FromLibrary(status);
    return value;
  }
  /// Writes value at offset; the same types and range check as Read. A write to a register
  /// that is read-only to the guest declares its new value, which the kit writes back after each
  /// stop (RestoreReadOnly).
  template <typename T>
  Status Write(uint32_t offset, T value) const {
    if (!Fits<T>(offset)) return Code::KitOutOfRange;
    LibOstrelStatus status = LibOstrelStatusSuccess;
    if constexpr (std::is_same_v<T, uint8_t>) status = LibOstrelPciDevSetConfigByte(core_->handle, offset, value);
    if constexpr (std::is_same_v<T, uint16_t>) status = LibOstrelPciDevSetConfigWord(core_->handle, offset, value);
    if constexpr (std::is_same_v<T, uint32_t>) status = LibOstrelPciDevSetConfigDWord(core_->handle, offset, value);
    if constexpr (std::is_same_v<T, uint64_t>) status = LibOstrelPciDevSetConfigQWord(core_->handle, offset, value);
    if (status == LibOstrelStatusSuccess) Record(offset, value);
    return Status::FromLibrary(status);
  }

  /// The command register: whether the guest lets the function decode its BARs and master the
  /// bus. Check bus_master before each DMA transfer and MSI of a job: a driver clears it to stop
  /// the device from touching memory (on shutdown, on a reset, before it frees the buffers).
  Result<CommandState> Command() const {
    const Result<uint16_t> value = Read<uint16_t>(pci::kCommand);
    if (!value.ok()) return value.status();
    return CommandState{*value, (*value & pci::kCommandIo) != 0, (*value & pci::kCommandMemory) != 0,
                        (*value & pci::kCommandBusMaster) != 0};
  }

  /// Writes every identity and class register; the first failure is the answer.
  Status SetIdentity(const Identity& id) const {
    LibOstrelPciDev* const d = core_->handle;
    const LibOstrelStatus results[] = {
        LibOstrelPciDevSetVendorId(d, id.vendor_id),
        LibOstrelPciDevSetDeviceId(d, id.device_id),
        LibOstrelPciDevSetRevisionId(d, id.revision_id),
        LibOstrelPciDevSetConfigByte(d, 0x09, id.prog_if),
        LibOstrelPciDevSetClassSub(d, id.sub_class),
        LibOstrelPciDevSetClassBase(d, id.base_class),
        LibOstrelPciDevSetSubSystemVendorId(d, id.subsystem_vendor_id),
        LibOstrelPciDevSetSubSystemId(d, id.subsystem_id),
    };
    for (const LibOstrelStatus result : results) {
      if (result != LibOstrelStatusSuccess) return Status::FromLibrary(result);
    }
    Record<uint32_t>(0x00, uint32_t{id.device_id} << 16 | id.vendor_id);
    Record<uint32_t>(0x08, uint32_t{id.base_class} << 24 | uint32_t{id.sub_class} << 16 | uint32_t{id.prog_if} << 8 |
                               id.revision_id);
    Record<uint32_t>(0x2C, uint32_t{id.subsystem_id} << 16 | id.subsystem_vendor_id);
    return Code::Success;
  }
  /// 0 for none (an MSI-only function), 1 to 4 for INTA to INTD.
  Status SetInterruptPin(uint8_t pin) const {
    const LibOstrelStatus status = LibOstrelPciDevSetInterruptPin(core_->handle, pin);
    if (status == LibOstrelStatusSuccess) Record(0x3D, pin);
    return Status::FromLibrary(status);
  }

  /// Writes all six BAR registers from the declarations (unlisted BARs 0). Checked whole before
  /// any write: KitBadBar and nothing written. The device writes these values back after each stop
  /// (see RestoreBars).
  Status DeclareBars(std::span<const Bar> bars) const {
    const Result<BarRegisters> encoded = EncodeBars(bars);
    if (!encoded.ok()) return encoded.status();
    core_->DeclareBars(*encoded);
    return RestoreBars();
  }
  /// Writes the declared values back (nothing if none were declared). The library keeps no BAR
  /// state: where the guest's address writes reach the image (a platform that forwards BAR
  /// writes), the next power-on would report those addresses as sizing masks and enumeration
  /// would fail. The kit runs this after the model's OnStop, so a reboot finds the masks again.
  Status RestoreBars() const { return Status::FromLibrary(core_->RestoreBars()); }

  /// Writes the read-only registers' declared values back over what the guest wrote there,
  /// leaving the bits it may write as they are: identity, class, header type, subsystem, interrupt
  /// pin, capability pointer, the Capabilities List status bit, and of each capability that Apply
  /// wrote its ID, next pointer and read-only control bits. The values are those in the image at
  /// registration and those the device wrote through this view since; before registration this
  /// does nothing. The kit runs it after the model's OnStop; a device may call it whenever it sees
  /// a chance during a run, at the cost of a library read per protected dword. A dword that needs
  /// repair is read and written in two calls, so a guest write to it in between is lost: during a
  /// run, call it when the guest is not programming the function (not while it sets up MSI).
  Status RestoreReadOnly() const { return Status::FromLibrary(core_->read_only.Restore(core_->handle)); }

  /// Bits of one configuration byte that ResetRegisters leaves as they are.
  struct KeptBits {
    uint8_t offset;  ///< the byte, 0x00 to 0xFF
    uint8_t mask;    ///< its bits kept
  };
  /// Writes every register of the standard area (0x00 to 0xFF) back to the value the device
  /// declared (as RestoreReadOnly keeps them: the image at registration and the device's writes
  /// through this view since), the guest's writable ones included, as a Function Level Reset
  /// returns them: the command register (no decoding, no bus mastering), the BARs, MSI disabled,
  /// each capability's control registers. The bits kept names stay as they are: those PCI keeps
  /// across the reset (sticky ones, the link's, Max_Payload_Size). Nothing before registration;
  /// a dword is read and written in two calls, so call it when the guest is not programming the
  /// function (after it asked for the reset, which it waits 100 ms for, say).
  Status ResetRegisters(std::span<const KeptBits> kept = {}) const {
    std::array<uint8_t, detail::ReadOnlyRegisters::kSize> masks{};
    for (const KeptBits& bits : kept) masks[bits.offset] |= bits.mask;
    return Status::FromLibrary(core_->read_only.Reset(core_->handle, masks));
  }

  /// Writes the chain into 0x40 to 0xFF, links it from 0x34 and announces it in the status register.
  /// The bits of the chain that are read-only on real hardware are protected from then on
  /// (RestoreReadOnly), in place of those of a chain applied before. An MSI-X capability's table
  /// and PBA are served from then on, every entry masked (a chain without one ends them).
  Status Apply(const CapabilityChain& chain) const {
    const std::vector<CapabilityChain::Entry> entries = chain.Linked();
    std::array<uint8_t, detail::ReadOnlyRegisters::kSize - pci::kCapabilityAreaStart> read_only{};
    for (const CapabilityChain::Entry& entry : entries) {
      const uint32_t from = entry.offset - pci::kCapabilityAreaStart;
      std::copy(entry.read_only.begin(), entry.read_only.end(), read_only.begin() + from);
    }
    core_->read_only.ProtectCapabilities(read_only);
    const std::optional<CapabilityChain::Msix>& msix = chain.msix();
    core_->msix.Configure(msix ? std::optional<MsixLayout>(msix->layout) : std::nullopt, msix ? msix->offset : 0u);
    for (const CapabilityChain::Entry& entry : entries) {
      for (size_t i = 0; i < entry.bytes.size(); ++i) {
        if (Status s = Write<uint8_t>(entry.offset + static_cast<uint32_t>(i), entry.bytes[i]); !s.ok()) return s;
      }
    }
    if (Status s = Write<uint8_t>(pci::kCapabilityPointer, entries.empty() ? uint8_t{0} : entries.front().offset); !s.ok()) return s;
    const Result<uint16_t> status = Read<uint16_t>(pci::kStatus);
    if (!status.ok()) return status.status();
    const uint16_t announced = entries.empty() ? static_cast<uint16_t>(*status & ~pci::kStatusCapabilityList)
                                               : static_cast<uint16_t>(*status | pci::kStatusCapabilityList);
    return Write<uint16_t>(pci::kStatus, announced);
  }

 private:
  template <typename T>
  static bool Fits(uint32_t offset) {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                      std::is_same_v<T, uint64_t>,
                  "configuration accesses are 1, 2, 4 or 8 bytes");
    return offset <= LIBOSTREL_CONFIG_SPACE_SIZE && sizeof(T) <= LIBOSTREL_CONFIG_SPACE_SIZE - offset;
  }
  // The image's bytes of value, little-endian, as the device's own declaration.
  template <typename T>
  void Record(uint32_t offset, T value) const {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    core_->read_only.Record(offset, bytes);
  }
  detail::DeviceCore* core_;
};

}  // namespace libostrel::kit
