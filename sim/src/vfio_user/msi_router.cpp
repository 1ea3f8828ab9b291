// The guest's MSI programming and the choice and signalling of vectors.
#include "vfio_user/msi_router.h"

#include "core/hresults.h"
#include "pci/pci_config_layout.h"

namespace hdvsim::vfio_user {

void MsiRouter::SetCapability(const MsiCapability& capability) {
  std::lock_guard lock(mutex_);
  capability_ = capability;
  command_ = 0;
  programmed_ = GuestMsi{};
  programmed_.is_64bit = capability.is_64bit;
}

MsiCapability MsiRouter::capability() const {
  std::lock_guard lock(mutex_);
  return capability_;
}

void MsiRouter::ResetProgramming() {
  std::lock_guard lock(mutex_);
  msix_.ResetProgramming();
  command_ = 0;
  programmed_ = GuestMsi{};
  programmed_.is_64bit = capability_.is_64bit;
}

void MsiRouter::ObserveConfigWrite(uint32_t offset, uint32_t value) {
  std::lock_guard lock(mutex_);
  if (offset == pci::kCommandStatus) command_ = static_cast<uint16_t>(value);
  msix_.ObserveConfigWrite(offset, value);
  const uint32_t cap = capability_.offset;
  if (cap == 0 || offset < cap) return;
  const uint32_t inside = offset - cap;
  if (inside == 0) {
    programmed_.control_dword = value;
  } else if (inside == pci::kMsiAddressLow) {
    programmed_.address_low = value;
  } else if (inside == pci::kMsiAddressHigh && capability_.is_64bit) {
    programmed_.address_high = value;
  } else if (inside == (capability_.is_64bit ? pci::kMsiData64 : pci::kMsiData32)) {
    programmed_.data_dword = value;
  }
}

uint32_t MsiRouter::AssignEventfds(uint32_t start, uint32_t count, std::vector<UniqueFd> fds) {
  std::lock_guard lock(mutex_);
  if (start > capability_.vectors || count > capability_.vectors - start) return EINVAL;
  if (!fds.empty() && fds.size() != count) return EINVAL;
  for (const UniqueFd& fd : fds) {
    if (!EventfdSignaller::Accept(fd.get())) return EINVAL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    eventfds_[start + i] = fds.empty() ? UniqueFd() : std::move(fds[i]);
  }
  return 0;
}

void MsiRouter::ReleaseEventfds() {
  std::lock_guard lock(mutex_);
  for (UniqueFd& fd : eventfds_) fd.reset();
}

uint32_t MsiRouter::Trigger(uint32_t start, uint32_t count, const std::vector<uint8_t>* which) {
  std::lock_guard lock(mutex_);
  if (start > capability_.vectors || count > capability_.vectors - start) return EINVAL;
  if (which != nullptr && which->size() != count) return EINVAL;
  for (uint32_t i = 0; i < count; ++i) {
    if (which != nullptr && (*which)[i] == 0) continue;
    if (eventfds_[start + i]) signaller_.Signal(eventfds_[start + i].get());
  }
  return 0;
}

HRESULT MsiRouter::RefuseLocked(HRESULT why) {
  ++counts_.refused;
  return why;
}

void MsiRouter::SetMsixCapability(const MsixCapability& capability) {
  std::lock_guard lock(mutex_);
  msix_.SetCapability(capability);
}

MsixCapability MsiRouter::msix_capability() const {
  std::lock_guard lock(mutex_);
  return msix_.capability();
}

void MsiRouter::ObserveTableWrite(uint32_t bar, uint64_t offset, uint32_t length, const uint8_t* bytes,
                                  bool by_client) {
  std::lock_guard lock(mutex_);
  msix_.ObserveTableWrite(bar, offset, length, bytes, by_client);
}

bool MsiRouter::TableHolds(uint32_t bar, uint64_t offset, uint32_t length) const {
  std::lock_guard lock(mutex_);
  return msix_.TableHolds(bar, offset, length);
}

uint32_t MsiRouter::AssignMsixEventfds(uint32_t start, uint32_t count, std::vector<UniqueFd> fds) {
  std::lock_guard lock(mutex_);
  return msix_.AssignEventfds(start, count, std::move(fds));
}

void MsiRouter::ReleaseMsixEventfds() {
  std::lock_guard lock(mutex_);
  msix_.ReleaseEventfds();
}

uint32_t MsiRouter::TriggerMsix(uint32_t start, uint32_t count, const std::vector<uint8_t>* which) {
  std::lock_guard lock(mutex_);
  return msix_.Trigger(start, count, which, signaller_);
}

std::vector<TableWrite> MsiRouter::MsixServerProgramming(uint32_t start, uint32_t count) {
  std::lock_guard lock(mutex_);
  return msix_.ServerProgramming(start, count);
}

std::vector<TableWrite> MsiRouter::MsixMaskWrites(uint32_t start, uint32_t count, const std::vector<uint8_t>* which,
                                                  bool masked) const {
  std::lock_guard lock(mutex_);
  return msix_.MaskWrites(start, count, which, masked);
}

HRESULT MsiRouter::Deliver(uint64_t address, uint32_t data) {
  std::lock_guard lock(mutex_);
  // A function may not write to memory, MSI included, unless the driver let it master the bus.
  if ((command_ & pci::kCommandBusMaster) == 0) return RefuseLocked(kAccessDenied);
  // With MSI-X enabled a function sends MSI-X only.
  if (msix_.enabled()) {
    const HRESULT hr = msix_.Deliver(address, data, signaller_);
    if (Failed(hr)) return RefuseLocked(hr);
    ++counts_.delivered;
    return kOk;
  }
  if (capability_.offset == 0 || Failed(CheckMsiMessage(programmed_, address, data))) {
    return RefuseLocked(kInvalidArg);
  }
  // With several messages enabled the function puts the vector in the low bits of the data; a
  // guest that enabled more than the capability offers gets only the vectors offered.
  const uint32_t control = programmed_.control_dword >> pci::kMsiControlShift;
  const uint32_t enabled = 1u << ((control & pci::kMsiControlMultipleEnableMask) >> 4);
  const uint32_t vector = data & (enabled - 1);
  if (vector >= capability_.vectors) return RefuseLocked(kInvalidArg);
  if (!eventfds_[vector]) return RefuseLocked(kNotReady);
  if (!signaller_.Signal(eventfds_[vector].get())) return RefuseLocked(kFail);
  ++counts_.delivered;
  return kOk;
}

MsiRouter::Counts MsiRouter::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace hdvsim::vfio_user
