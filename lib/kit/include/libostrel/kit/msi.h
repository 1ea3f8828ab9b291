// Msi: the guest's MSI programming read as one snapshot, its MSI-X state, and Signal, which
// delivers a vector's message, by MSI-X or MSI as the guest enabled, only when the guest has made
// it deliverable.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>

#include "config_space.h"
#include "device_core.h"
#include "msix_send.h"
#include "pci_layout.h"
#include "status.h"

namespace libostrel::kit {

/// The guest's MSI programming, as Msi::Read answers it.
struct MsiState {
  bool bus_master = false;   ///< command register bit 2: the function may write to memory
  bool enabled = false;      ///< message control bit 0
  uint32_t vectors = 1;      ///< the vectors the guest enabled (multiple message enable)
  uint64_t address = 0;      ///< the message address
  uint16_t data = 0;         ///< vector 0's data; vector v replaces its low log2(vectors) bits by v
};

/// A view of one device's interrupts, valid while its Device lives: its MSI capability at 0x40 and
/// its MSI-X capability (CapabilityChain::AddMsix), either or both.
class Msi {
 public:
  /// Device::Interrupts makes it.
  explicit Msi(detail::DeviceCore* core) : core_(core) {}

  /// The command register and the capability as one snapshot. The library reads at most eight
  /// bytes per hold of the device lock, so the kit reads the command word, the capability's first
  /// half (control, address low), its second half (address high, data), then the first two again,
  /// and starts over when the guest changed them in between (a guest reprogramming MSI rewrites
  /// the control dword around the address and data). What the check cannot see is a whole
  /// reprogramming that begins and ends between its two reads of the first half and leaves control
  /// and the low address as they were; the second half may then come from its middle. A guest that
  /// gives each message its own low address is never answered with a mixed one.
  /// KitMsiAbsent when 0x40 holds no 64-bit MSI capability; KitMsiUnsettled when the guest kept
  /// changing it through every attempt. The vectors are those the guest enabled, at most as many as
  /// the capability offers.
  Result<MsiState> Read() const {
    const ConfigSpace config(core_);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Result<uint16_t> command = config.Read<uint16_t>(pci::kCommand);
      const Result<uint64_t> head = config.Read<uint64_t>(pci::msi::kOffset);        // id, next, control, address low
      const Result<uint64_t> tail = config.Read<uint64_t>(pci::msi::kAddressHigh);   // address high, data
      const Result<uint16_t> command_again = config.Read<uint16_t>(pci::kCommand);
      const Result<uint64_t> head_again = config.Read<uint64_t>(pci::msi::kOffset);
      for (const Status s : {command.status(), head.status(), tail.status(), command_again.status(), head_again.status()}) {
        if (!s.ok()) return s;
      }
      if (*command != *command_again || *head != *head_again) continue;
      const uint16_t control = static_cast<uint16_t>(*head >> 16);
      if ((*head & 0xFF) != pci::kCapIdMsi || (control & pci::msi::kControl64Bit) == 0) return Code::KitMsiAbsent;
      MsiState state;
      state.bus_master = (*command & pci::kCommandBusMaster) != 0;
      state.enabled = (control & pci::msi::kControlEnable) != 0;
      const uint32_t enabled_log2 = (control >> pci::msi::kControlEnabledShift) & 0x7;
      const uint32_t capable_log2 = (control >> pci::msi::kControlCapableShift) & 0x7;
      state.vectors = 1u << (enabled_log2 < capable_log2 ? enabled_log2 : capable_log2);
      state.address = (*head >> 32) | (*tail << 32);
      state.data = static_cast<uint16_t>(*tail >> 32);
      return state;
    }
    return Code::KitMsiUnsettled;
  }

  /// Delivers vector's message by what the guest enabled: MSI-X when the device has an MSI-X
  /// capability and the guest enabled it (as SignalMsix), else MSI from the live capability at
  /// 0x40. MSI refuses, and delivers nothing, with KitBusMasterDisabled, KitMsiDisabled or
  /// KitMsiVectorNotEnabled (a vector at or above the enabled count); a device with MSI-X and no
  /// MSI answers KitMsixDisabled while MSI-X is off. GuestAccessFailed when HDV refused the
  /// delivery.
  Status Signal(uint32_t vector = 0) const {
    if (core_->msix.vectors() != 0) {
      const Result<MsixState> msix = detail::ReadMsixState(*core_);
      if (!msix.ok()) return msix.status();
      if (msix->enabled) return detail::MsixSignal(*core_, *msix, vector);
    }
    const Result<MsiState> state = Read();
    if (!state.ok()) {
      const bool msix_only = state.status().code() == Code::KitMsiAbsent && core_->msix.vectors() != 0;
      return msix_only ? Code::KitMsixDisabled : state.status();
    }
    return Signal(*state, vector);
  }

  /// The guest's MSI-X state: Enable and Function Mask of message control, Bus Master, and the
  /// table's size. KitMsixAbsent when no MSI-X capability was applied through the kit.
  Result<MsixState> ReadMsix() const { return detail::ReadMsixState(*core_); }

  /// Sends vector's message through the MSI-X table as the guest programmed the entry: its
  /// address and its 32-bit data. A masked vector (its Mask bit, or the Function Mask) gets its
  /// Pending bit set instead (KitMsixMasked), and the message goes out when the guest unmasks it
  /// (see SendPendingMsix). Refused, nothing sent and nothing pending: KitMsixAbsent,
  /// KitMsixDisabled (MSI-X off), KitBusMasterDisabled, KitMsiVectorNotEnabled (a vector past the
  /// table); GuestAccessFailed when HDV refused the delivery.
  Status SignalMsix(uint32_t vector) const {
    const Result<MsixState> state = detail::ReadMsixState(*core_);
    if (!state.ok()) return state.status();
    return detail::MsixSignal(*core_, *state, vector);
  }
  /// As SignalMsix(vector), by a state ReadMsix answered, for a device that read it already (to
  /// choose between MSI-X and MSI itself) and would otherwise read it twice.
  Status SignalMsix(const MsixState& state, uint32_t vector) const { return detail::MsixSignal(*core_, state, vector); }

  /// Sends the message of every pending vector the guest has unmasked. The kit does this itself
  /// when the guest clears a vector's Mask bit, and at every intercepted access and Signal while a
  /// vector is pending, since it learns of no configuration write: a device whose guest may clear
  /// the Function Mask and then wait without touching the device calls this from its own thread.
  /// KitMsixMasked while the Function Mask is set; the refusals of SignalMsix.
  Status SendPendingMsix() const { return detail::MsixSendPending(*core_); }

  /// What a Function Level Reset does to MSI-X: every entry masked and zero, no Pending bit, and
  /// Enable and Function Mask cleared in message control. KitMsixAbsent without MSI-X.
  Status ResetMsix() const {
    if (core_->msix.vectors() == 0) return Code::KitMsixAbsent;
    core_->msix.Reset();
    const uint32_t at = core_->msix.capability() + pci::msix::kControl;
    uint16_t control = 0;
    LibOstrelStatus status = LibOstrelPciDevGetConfigWord(core_->handle, at, &control);
    if (status != LibOstrelStatusSuccess) return Status::FromLibrary(status);
    control &= static_cast<uint16_t>(~(pci::msix::kControlEnable | pci::msix::kControlFunctionMask));
    return Status::FromLibrary(LibOstrelPciDevSetConfigWord(core_->handle, at, control));
  }

  /// Delivers vector's message as a snapshot from Read describes it, for a device that read the
  /// snapshot already (to fold its vectors onto those enabled) and would otherwise read it twice.
  /// The same refusals as Signal(vector).
  Status Signal(const MsiState& state, uint32_t vector) const {
    if (!state.bus_master) return Code::KitBusMasterDisabled;
    if (!state.enabled) return Code::KitMsiDisabled;
    if (vector >= state.vectors) return Code::KitMsiVectorNotEnabled;
    const uint32_t data = (state.data & ~(state.vectors - 1)) | vector;
    return Status::FromLibrary(LibOstrelPciDevDeliverMsiInterrupt(core_->handle, state.address, data));
  }

 private:
  static constexpr int kAttempts = 16;
  detail::DeviceCore* core_;
};

}  // namespace libostrel::kit
