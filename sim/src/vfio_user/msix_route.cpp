// MSI-X routing: the table record, the server's own programming and the choice of eventfd.
#include "vfio_user/msix_route.h"

#include <errno.h>

#include "core/hresults.h"
#include "pci/pci_config_layout.h"

namespace hdvsim::vfio_user {
namespace {

constexpr uint32_t kVectorControl = 12;

}  // namespace

void MsixRoute::SetCapability(const MsixCapability& capability) {
  // A power-on that finds the same capability (a reset) keeps the client's eventfds.
  const bool same = capability.offset == capability_.offset && capability.vectors == capability_.vectors &&
                    capability.table_bar == capability_.table_bar && capability.table_offset == capability_.table_offset;
  capability_ = capability;
  if (!same) {
    eventfds_.clear();
    eventfds_.resize(capability.offset == 0 ? 0 : capability.vectors);
  }
  ResetProgramming();
}

void MsixRoute::ResetProgramming() {
  control_ = 0;
  const uint32_t vectors = capability_.offset == 0 ? 0 : capability_.vectors;
  table_ = GuestMsix{capability_.offset, capability_.table_bar, capability_.table_offset,
                     std::vector<GuestMsixEntry>(vectors)};
  client_wrote_table_ = false;
  ours_.assign(vectors, Ours::kNone);
}

void MsixRoute::ObserveConfigWrite(uint32_t offset, uint32_t value) {
  if (capability_.offset == 0 || offset != capability_.offset) return;
  const uint16_t before = control_;
  control_ = static_cast<uint16_t>(value >> pci::kMsixControlShift);
  // A guest sets the Function Mask with Enable when it (re)initialises MSI-X, after a Function
  // Level Reset too, which the function may have answered by clearing its table unseen: the
  // server writes its entries whole again.
  const uint16_t both = pci::kMsixControlEnable | pci::kMsixControlFunctionMask;
  if ((control_ & both) == both && (before & both) != both) ours_.assign(ours_.size(), Ours::kNone);
}

void MsixRoute::ObserveTableWrite(uint32_t bar, uint64_t offset, uint32_t length, const uint8_t* bytes,
                                  bool by_client) {
  if (!table_.TableHolds(bar, offset, length)) return;
  table_.ObserveWrite(bar, offset, length, bytes);
  if (by_client) client_wrote_table_ = true;
}

bool MsixRoute::enabled() const noexcept {
  return capability_.offset != 0 && (control_ & pci::kMsixControlEnable) != 0;
}

uint32_t MsixRoute::AssignEventfds(uint32_t start, uint32_t count, std::vector<UniqueFd> fds) {
  const uint32_t vectors = static_cast<uint32_t>(eventfds_.size());
  if (start > vectors || count > vectors - start) return EINVAL;
  if (!fds.empty() && fds.size() != count) return EINVAL;
  for (const UniqueFd& fd : fds) {
    if (!EventfdSignaller::Accept(fd.get())) return EINVAL;
  }
  for (uint32_t i = 0; i < count; ++i) eventfds_[start + i] = fds.empty() ? UniqueFd() : std::move(fds[i]);
  return 0;
}

void MsixRoute::ReleaseEventfds() {
  for (UniqueFd& fd : eventfds_) fd.reset();
}

uint32_t MsixRoute::Trigger(uint32_t start, uint32_t count, const std::vector<uint8_t>* which,
                            EventfdSignaller& signaller) {
  const uint32_t vectors = static_cast<uint32_t>(eventfds_.size());
  if (start > vectors || count > vectors - start) return EINVAL;
  if (which != nullptr && which->size() != count) return EINVAL;
  for (uint32_t i = 0; i < count; ++i) {
    if (which != nullptr && (*which)[i] == 0) continue;
    if (eventfds_[start + i]) signaller.Signal(eventfds_[start + i].get());
  }
  return 0;
}

std::vector<TableWrite> MsixRoute::ServerProgramming(uint32_t start, uint32_t count) {
  std::vector<TableWrite> writes;
  const uint32_t vectors = static_cast<uint32_t>(eventfds_.size());
  if (client_wrote_table_ || start > vectors || count > vectors - start) return writes;
  for (uint32_t v = start; v < start + count; ++v) {
    const uint64_t entry = capability_.table_offset + uint64_t{pci::kMsixEntrySize} * v;
    const uint32_t bar = capability_.table_bar;
    const Ours wanted = eventfds_[v] ? Ours::kUnmasked : Ours::kMasked;
    if (ours_[v] == wanted) continue;
    // An entry is written whole before it is unmasked: the function may have reset its table.
    if (ours_[v] == Ours::kNone || wanted == Ours::kUnmasked) {
      // Masked while its message is written, as a driver programs an entry.
      writes.push_back({bar, entry + kVectorControl, pci::kMsixVectorMasked});
      writes.push_back({bar, entry, static_cast<uint32_t>(kServerAddress)});
      writes.push_back({bar, entry + 4, static_cast<uint32_t>(kServerAddress >> 32)});
      writes.push_back({bar, entry + 8, v});
    }
    writes.push_back({bar, entry + kVectorControl, wanted == Ours::kMasked ? pci::kMsixVectorMasked : 0u});
    ours_[v] = wanted;
  }
  return writes;
}

std::vector<TableWrite> MsixRoute::MaskWrites(uint32_t start, uint32_t count, const std::vector<uint8_t>* which,
                                              bool masked) const {
  std::vector<TableWrite> writes;
  const uint32_t vectors = static_cast<uint32_t>(eventfds_.size());
  if (start > vectors || count > vectors - start || (which != nullptr && which->size() != count)) return writes;
  for (uint32_t i = 0; i < count; ++i) {
    if (which != nullptr && (*which)[i] == 0) continue;
    const uint64_t entry = capability_.table_offset + uint64_t{pci::kMsixEntrySize} * (start + i);
    writes.push_back({capability_.table_bar, entry + kVectorControl, masked ? pci::kMsixVectorMasked : 0u});
  }
  return writes;
}

HRESULT MsixRoute::Deliver(uint64_t address, uint32_t data, EventfdSignaller& signaller) {
  const std::optional<uint32_t> v = MatchMsixEntry(table_, control_, address, data);
  if (!v) return kInvalidArg;
  if (!eventfds_[*v]) return kNotReady;
  return signaller.Signal(eventfds_[*v].get()) ? kOk : kFail;
}

}  // namespace hdvsim::vfio_user
