// Matching a delivered MSI against the guest's programming.
#include "pci/msi_check.h"

#include "core/hresults.h"
#include "pci/pci_config_layout.h"

namespace hdvsim {

HRESULT CheckMsiMessage(const GuestMsi& msi, uint64_t address, uint32_t data) noexcept {
  const auto control = static_cast<uint16_t>(msi.control_dword >> pci::kMsiControlShift);
  if ((control & pci::kMsiControlEnable) == 0) return kInvalidArg;
  const uint64_t programmed_address =
      (msi.is_64bit ? uint64_t{msi.address_high} << 32 : 0) | (msi.address_low & ~uint32_t{3});
  if (address != programmed_address) return kInvalidArg;
  const uint32_t vectors = 1u << ((control & pci::kMsiControlMultipleEnableMask) >> 4);
  const uint32_t free_bits = vectors - 1;
  const uint32_t programmed_data = msi.data_dword & 0xFFFF;
  if (data > 0xFFFF || (data & ~free_bits) != (programmed_data & ~free_bits)) return kInvalidArg;
  return kOk;
}

}  // namespace hdvsim
