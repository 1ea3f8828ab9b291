// MSI-X as the guest enabled it in configuration space, and the sends that read it first.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>

#include "device_core.h"
#include "pci_layout.h"
#include "status.h"

namespace libostrel::kit {

/// The guest's MSI-X state in configuration space, as Msi::ReadMsix answers it.
struct MsixState {
  bool bus_master = false;       ///< command register bit 2: the function may write to memory
  bool enabled = false;          ///< message control bit 15
  bool function_masked = false;  ///< message control bit 14: every vector masked
  uint32_t vectors = 0;          ///< the table's entries
};

namespace detail {

// Two library reads: the command register and the capability's message control.
inline Result<MsixState> ReadMsixState(DeviceCore& core) {
  const uint32_t vectors = core.msix.vectors();
  if (vectors == 0) return Code::KitMsixAbsent;
  uint16_t command = 0;
  uint16_t control = 0;
  LibOstrelStatus status = LibOstrelPciDevGetConfigWord(core.handle, pci::kCommand, &command);
  if (status == LibOstrelStatusSuccess) {
    status = LibOstrelPciDevGetConfigWord(core.handle, core.msix.capability() + pci::msix::kControl, &control);
  }
  if (status != LibOstrelStatusSuccess) return Status::FromLibrary(status);
  return MsixState{(command & pci::kCommandBusMaster) != 0, (control & pci::msix::kControlEnable) != 0,
                   (control & pci::msix::kControlFunctionMask) != 0, vectors};
}

// Refusals before the table is looked at: MSI-X off or the bus not mastered.
inline Status MsixMaySend(const MsixState& state) {
  if (!state.enabled) return Code::KitMsixDisabled;
  if (!state.bus_master) return Code::KitBusMasterDisabled;
  return Code::Success;
}

// Sends vector's message through the table, or marks it pending while masked; a message left
// pending earlier goes out first when the masks now allow it.
inline Status MsixSignal(DeviceCore& core, const MsixState& state, uint32_t vector) {
  if (Status s = MsixMaySend(state); !s.ok()) return s;
  if (!state.function_masked && core.msix.any_pending()) (void)core.msix.SendUnmaskedPending(core.handle);
  return core.msix.Signal(core.handle, vector, state.function_masked);
}

// Sends every pending message whose vector the guest has unmasked, if MSI-X is enabled, the
// function unmasked and the bus mastered (otherwise they stay pending: KitMsixDisabled,
// KitMsixMasked or KitBusMasterDisabled).
inline Status MsixSendPending(DeviceCore& core) {
  const Result<MsixState> state = ReadMsixState(core);
  if (!state.ok()) return state.status();
  if (Status s = MsixMaySend(*state); !s.ok()) return s;
  if (state->function_masked) return Code::KitMsixMasked;
  return core.msix.SendUnmaskedPending(core.handle);
}

}  // namespace detail
}  // namespace libostrel::kit
