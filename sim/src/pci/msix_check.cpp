// Matching a delivered MSI-X message against the guest's table.
#include "pci/msix_check.h"

#include "core/hresults.h"
#include "pci/pci_config_layout.h"

namespace hdvsim {

bool GuestMsix::TableHolds(uint32_t bar, uint64_t at, uint32_t length) const noexcept {
  if (offset == 0 || bar != table_bar || at + length < at) return false;
  const uint64_t end = table_offset + uint64_t{pci::kMsixEntrySize} * entries.size();
  return at < end && table_offset < at + length;
}

void GuestMsix::ObserveWrite(uint32_t bar, uint64_t at, uint32_t length, const uint8_t* bytes) noexcept {
  if (!TableHolds(bar, at, length)) return;
  for (uint32_t i = 0; i < length; ++i) {
    if (at + i < table_offset) continue;
    const uint64_t inside = at + i - table_offset;
    if (inside >= uint64_t{pci::kMsixEntrySize} * entries.size()) break;
    GuestMsixEntry& entry = entries[inside / pci::kMsixEntrySize];
    const uint32_t field = static_cast<uint32_t>(inside % pci::kMsixEntrySize) / 4;
    uint32_t* word = field == 0 ? &entry.address_low : field == 1 ? &entry.address_high
                   : field == 2 ? &entry.data : &entry.vector_control;
    const uint32_t shift = 8 * static_cast<uint32_t>(inside % 4);
    *word = (*word & ~(0xFFu << shift)) | uint32_t{bytes[i]} << shift;
    if (field == 0) entry.programmed = true;
  }
}

HRESULT CheckMsixMessage(const GuestMsix& msix, uint16_t control, uint64_t address, uint32_t data) noexcept {
  return MatchMsixEntry(msix, control, address, data) ? kOk : kInvalidArg;
}

std::optional<uint32_t> MatchMsixEntry(const GuestMsix& msix, uint16_t control, uint64_t address,
                                       uint32_t data) noexcept {
  if ((control & pci::kMsixControlEnable) == 0 || (control & pci::kMsixControlFunctionMask) != 0) return std::nullopt;
  for (uint32_t v = 0; v < msix.entries.size(); ++v) {
    const GuestMsixEntry& entry = msix.entries[v];
    if (!entry.programmed || (entry.vector_control & pci::kMsixVectorMasked) != 0) continue;
    const uint64_t programmed = uint64_t{entry.address_high} << 32 | entry.address_low;
    if (programmed == address && entry.data == data) return v;
  }
  return std::nullopt;
}

}  // namespace hdvsim
