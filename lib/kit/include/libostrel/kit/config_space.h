// ConfigSpace: typed access to a device's configuration-space image, its identity, BARs and
// capability chain.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>
#include <span>
#include <type_traits>

#include "bars.h"
#include "capabilities.h"
#include "device_core.h"
#include "pci_layout.h"
#include "status.h"

namespace libostrel::kit {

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
  /// Writes value at offset; the same types and range check as Read.
  template <typename T>
  Status Write(uint32_t offset, T value) const {
    if (!Fits<T>(offset)) return Code::KitOutOfRange;
    if constexpr (std::is_same_v<T, uint8_t>) return Status::FromLibrary(LibOstrelPciDevSetConfigByte(core_->handle, offset, value));
    if constexpr (std::is_same_v<T, uint16_t>) return Status::FromLibrary(LibOstrelPciDevSetConfigWord(core_->handle, offset, value));
    if constexpr (std::is_same_v<T, uint32_t>) return Status::FromLibrary(LibOstrelPciDevSetConfigDWord(core_->handle, offset, value));
    if constexpr (std::is_same_v<T, uint64_t>) return Status::FromLibrary(LibOstrelPciDevSetConfigQWord(core_->handle, offset, value));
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
    return Code::Success;
  }
  /// 0 for none (an MSI-only function), 1 to 4 for INTA to INTD.
  Status SetInterruptPin(uint8_t pin) const {
    return Status::FromLibrary(LibOstrelPciDevSetInterruptPin(core_->handle, pin));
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

  /// Writes the chain into 0x40 to 0xFF, links it from 0x34 and announces it in the status register.
  Status Apply(const CapabilityChain& chain) const {
    const std::vector<CapabilityChain::Entry> entries = chain.Linked();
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
  detail::DeviceCore* core_;
};

}  // namespace libostrel::kit
