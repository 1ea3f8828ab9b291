// Config region accesses: split into dwords, merged, BAR registers emulated.
#include "vfio_user/config_region.h"

#include <errno.h>

#include "core/hresults.h"
#include "pci/pci_config_layout.h"

namespace hdvsim::vfio_user {
namespace {

constexpr uint32_t kBarRegistersEnd = pci::kBar0 + 4 * HDV_PCI_BAR_COUNT;

bool InRegion(uint64_t offset, uint32_t count) noexcept {
  return count != 0 && offset < kConfigRegionSize && count <= kConfigRegionSize - offset;
}

}  // namespace

bool ConfigRegion::IsBarRegister(uint32_t dword) noexcept { return dword >= pci::kBar0 && dword < kBarRegistersEnd; }

void ConfigRegion::Reset() {
  ProbedBars probed{};
  if (!port_.LearnedBars(&probed)) probed.fill(0);
  // Masks the platform refuses leave the function without BARs, as a failed power-on would.
  BarDecoding decoding = DecodeProbedBars(probed);
  if (!decoding.valid) {
    probed.fill(0);
    decoding = DecodeProbedBars(probed);
  }
  layouts_ = decoding.layouts;
  bars_ = BarRegisters(probed, layouts_);
  msi_.SetCapability(FindMsi());
  msi_.SetMsixCapability(FindMsix());
}

uint32_t ConfigRegion::FindCapability(uint32_t id, uint32_t* head) {
  if (((ReadDword(pci::kCommandStatus) >> 16) & pci::kStatusCapabilityList) == 0) return 0;
  uint32_t next = ReadDword(pci::kCapabilityPointer) & 0xFC;
  // A list that loops or points into the header ends the walk, as a guest's walk ends.
  for (uint32_t seen = 0; next >= pci::kFirstCapabilityOffset && seen < pci::kMaxCapabilities; ++seen) {
    *head = ReadDword(next);
    if ((*head & 0xFF) == id) return next;
    next = (*head >> 8) & 0xFC;
  }
  return 0;
}

MsixCapability ConfigRegion::FindMsix() {
  uint32_t head = 0;
  const uint32_t at = FindCapability(pci::kMsixCapabilityId, &head);
  if (at == 0) return MsixCapability{};
  const uint32_t table = ReadDword(at + pci::kMsixTable);
  const uint32_t bar = table & pci::kMsixBarIndicatorMask;
  const uint32_t vectors = ((head >> pci::kMsixControlShift) & pci::kMsixControlTableSizeMask) + 1;
  // A table outside its BAR cannot be reached: the function has no MSI-X the guest can use.
  const uint64_t size = bar < HDV_PCI_BAR_COUNT ? layouts_[bar].size : 0;
  const uint64_t offset = table & ~pci::kMsixBarIndicatorMask;
  if (size == 0 || offset + uint64_t{pci::kMsixEntrySize} * vectors > size) return MsixCapability{};
  return MsixCapability{at, vectors, bar, offset};
}

MsiCapability ConfigRegion::FindMsi() {
  MsiCapability found;
  uint32_t head = 0;
  const uint32_t at = FindCapability(pci::kMsiCapabilityId, &head);
  if (at == 0) return found;
  const auto control = static_cast<uint16_t>(head >> pci::kMsiControlShift);
  found.offset = at;
  found.is_64bit = (control & pci::kMsiControl64Bit) != 0;
  const uint32_t capable = (control >> 1) & 7u;  // multiple message capable
  found.vectors = 1u << (capable <= 5 ? capable : 0);
  return found;
}

uint32_t ConfigRegion::ReadDword(uint32_t dword) {
  if (IsBarRegister(dword)) return bars_.ReadDword(dword);
  uint32_t value = 0;
  // The platform completes a failed read with all ones, as a bus does.
  if (Failed(port_.ConfigRead(dword, &value))) return 0xFFFFFFFFu;
  return value;
}

uint32_t ConfigRegion::Read(uint64_t offset, uint32_t count, uint8_t* data) {
  if (!InRegion(offset, count)) return EINVAL;
  const auto first = static_cast<uint32_t>(offset);
  const uint32_t end = first + count;
  for (uint32_t dword = first & ~3u; dword < end; dword += 4) {
    const uint32_t value = ReadDword(dword);
    for (uint32_t byte = 0; byte < 4; ++byte) {
      const uint32_t at = dword + byte;
      if (at >= first && at < end) data[at - first] = static_cast<uint8_t>(value >> (8 * byte));
    }
  }
  return 0;
}

uint32_t ConfigRegion::Write(uint64_t offset, uint32_t count, const uint8_t* data) {
  if (!InRegion(offset, count)) return EINVAL;
  const auto first = static_cast<uint32_t>(offset);
  const uint32_t end = first + count;
  uint32_t result = 0;
  for (uint32_t dword = first & ~3u; dword < end; dword += 4) {
    const bool whole = dword >= first && dword + 4 <= end;
    // Read, merge, write: the entries take whole dwords only.
    uint32_t value = whole ? 0 : ReadDword(dword);
    for (uint32_t byte = 0; byte < 4; ++byte) {
      const uint32_t at = dword + byte;
      if (at < first || at >= end) continue;
      value = (value & ~(0xFFu << (8 * byte))) | (uint32_t{data[at - first]} << (8 * byte));
    }
    if (IsBarRegister(dword)) {
      bars_.WriteDword(dword, value);
      continue;
    }
    if (Failed(port_.ConfigWrite(dword, value))) result = EIO;
    msi_.ObserveConfigWrite(dword, value);
  }
  return result;
}

}  // namespace hdvsim::vfio_user
