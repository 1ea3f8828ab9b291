// Guest enumeration: identity, BAR sizing from the probed masks, address assignment, the
// capability list, and MSI and MSI-X programming.
#include "vm/guest_driver.h"

#include <array>
#include <bitset>
#include <iterator>

#include "core/hresults.h"
#include "core/simulator.h"
#include "pci/bar_layout.h"
#include "pci/pci_config_layout.h"

namespace hdvsim {
namespace {

// Follows the list from 0x34 while the status register announces one, recording the first
// entries and the first MSI capability in found. The walk ends at a null pointer, a pointer
// into the header, a pointer already visited (a loop) or after as many entries as fit in
// configuration space.
HRESULT WalkCapabilities(HDV_DEVICE device, HdvSimEnumeration* found) {
  uint32_t command_status = 0;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kCommandStatus, &command_status); Failed(hr)) return hr;
  if (((command_status >> 16) & pci::kStatusCapabilityList) == 0) return kOk;
  uint32_t pointer_dword = 0;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kCapabilityPointer, &pointer_dword); Failed(hr)) return hr;
  std::bitset<256> visited;
  bool msi_is_64bit = false;
  uint32_t pointer = pointer_dword & 0xFC;
  for (uint32_t walked = 0; pointer >= pci::kFirstCapabilityOffset && !visited[pointer] &&
                            walked < pci::kMaxCapabilities;
       ++walked) {
    visited[pointer] = true;
    uint32_t header = 0;
    if (HRESULT hr = Sim().ConfigRead(device, pointer, &header); Failed(hr)) return hr;
    const auto id = static_cast<uint8_t>(header & 0xFF);
    if (found->capability_count < std::size(found->capability_ids)) {
      found->capability_ids[found->capability_count] = id;
      found->capability_offsets[found->capability_count] = static_cast<uint8_t>(pointer);
      ++found->capability_count;
    }
    if (id == pci::kMsiCapabilityId && found->msi_offset == 0) {
      found->msi_offset = static_cast<uint8_t>(pointer);
      msi_is_64bit = ((header >> pci::kMsiControlShift) & pci::kMsiControl64Bit) != 0;
    }
    if (id == pci::kMsixCapabilityId && found->msix_offset == 0) {
      uint32_t table = 0, pba = 0;
      if (HRESULT hr = Sim().ConfigRead(device, pointer + pci::kMsixTable, &table); Failed(hr)) return hr;
      if (HRESULT hr = Sim().ConfigRead(device, pointer + pci::kMsixPba, &pba); Failed(hr)) return hr;
      found->msix_offset = static_cast<uint8_t>(pointer);
      found->msix_vectors = static_cast<uint16_t>(((header >> pci::kMsixControlShift) & pci::kMsixControlTableSizeMask) + 1);
      found->msix_table_bar = static_cast<uint8_t>(table & pci::kMsixBarIndicatorMask);
      found->msix_table_offset = table & ~pci::kMsixBarIndicatorMask;
      found->msix_pba_bar = static_cast<uint8_t>(pba & pci::kMsixBarIndicatorMask);
      found->msix_pba_offset = pba & ~pci::kMsixBarIndicatorMask;
    }
    pointer = (header >> 8) & 0xFC;
  }
  // The simulator judges the device's interrupts by what the guest programs there.
  Sim().NoteGuestMsiCapability(device, found->msi_offset, msi_is_64bit);
  Sim().NoteGuestMsixCapability(device, found->msix_offset, found->msix_table_bar, found->msix_table_offset,
                                found->msix_vectors);
  return kOk;
}

HRESULT ReadIdentity(HDV_DEVICE device, HdvSimEnumeration* out) {
  uint32_t ids = 0, class_revision = 0, header = 0, subsystem = 0;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kVendorDevice, &ids); Failed(hr)) return hr;
  if ((ids & 0xFFFF) == pci::kNoDeviceVendor) return kNotFound;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kClassRevision, &class_revision); Failed(hr)) return hr;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kHeaderTypeDword, &header); Failed(hr)) return hr;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kSubsystem, &subsystem); Failed(hr)) return hr;
  out->id.VendorID = static_cast<uint16_t>(ids);
  out->id.DeviceID = static_cast<uint16_t>(ids >> 16);
  out->id.RevisionID = static_cast<uint8_t>(class_revision);
  out->id.ProgIf = static_cast<uint8_t>(class_revision >> 8);
  out->id.SubClass = static_cast<uint8_t>(class_revision >> 16);
  out->id.BaseClass = static_cast<uint8_t>(class_revision >> 24);
  out->id.SubVendorID = static_cast<uint16_t>(subsystem);
  out->id.SubSystemID = static_cast<uint16_t>(subsystem >> 16);
  out->header_type = static_cast<uint8_t>(header >> 16);
  return kOk;
}

// Gives every implemented BAR an address and writes it, keeping the register's type bits.
HRESULT AssignBars(HDV_DEVICE device, const ProbedBars& probed, const BarLayouts& layouts, HdvSimEnumeration* out,
                   uint32_t* decode_enables) {
  Sim().ReleasePlacedBars(device);  // a second enumeration places the BARs afresh
  for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) {
    const BarLayout& layout = layouts[i];
    if (layout.size == 0) continue;
    const uint64_t address = Sim().PlaceBar(device, layout);
    if (address == 0) return kOutOfMemory;
    const uint32_t type_bits = probed[i] & (layout.is_io ? ~pci::kBarIoAddressMask : ~pci::kBarMemoryAddressMask);
    const uint32_t register_offset = pci::kBar0 + 4 * i;
    if (HRESULT hr = Sim().ConfigWrite(device, register_offset, static_cast<uint32_t>(address) | type_bits);
        Failed(hr)) {
      return hr;
    }
    if (layout.is_64bit) {
      if (HRESULT hr = Sim().ConfigWrite(device, register_offset + 4, static_cast<uint32_t>(address >> 32));
          Failed(hr)) {
        return hr;
      }
    }
    out->bars[i] = HdvSimBarInfo{layout.size, address, layout.is_io ? 1 : 0, layout.is_64bit ? 1 : 0,
                                 layout.prefetchable ? 1 : 0};
    *decode_enables |= layout.is_io ? pci::kCommandIoSpace : pci::kCommandMemorySpace;
  }
  return kOk;
}

}  // namespace

HRESULT Enumerate(HDV_DEVICE device, HdvSimEnumeration* out) {
  if (out == nullptr) return kPointer;
  HdvSimEnumeration result{};
  if (HRESULT hr = ReadIdentity(device, &result); Failed(hr)) return hr;
  ProbedBars probed{};
  BarLayouts layouts{};
  if (!Sim().KnownBars(device, &probed, &layouts)) {
    HDV_PCI_PNP_ID pnp_id{};
    if (HRESULT hr = Sim().GetDetails(device, &pnp_id, HDV_PCI_BAR_COUNT, probed.data()); Failed(hr)) return hr;
    if (!Sim().KnownBars(device, &probed, &layouts)) return kInvalidArg;
  }
  uint32_t decode_enables = 0;
  if (HRESULT hr = AssignBars(device, probed, layouts, &result, &decode_enables); Failed(hr)) return hr;
  uint32_t command_status = 0;
  if (HRESULT hr = Sim().ConfigRead(device, pci::kCommandStatus, &command_status); Failed(hr)) return hr;
  // Configuration writes are whole dwords, so the status half goes back as it was read: a device
  // that stores writes as they come keeps its capability-list bit.
  const uint32_t command = command_status | decode_enables | pci::kCommandBusMaster;
  if (HRESULT hr = Sim().ConfigWrite(device, pci::kCommandStatus, command); Failed(hr)) return hr;
  if (HRESULT hr = WalkCapabilities(device, &result); Failed(hr)) return hr;
  *out = result;
  return kOk;
}

HRESULT ProgramMsi(HDV_DEVICE device, uint64_t address, uint32_t data, uint32_t vectors) {
  HdvSimEnumeration capabilities{};
  if (HRESULT hr = WalkCapabilities(device, &capabilities); Failed(hr)) return hr;
  const uint32_t msi = capabilities.msi_offset;
  if (msi == 0) return kNotFound;
  uint32_t header = 0;
  if (HRESULT hr = Sim().ConfigRead(device, msi, &header); Failed(hr)) return hr;
  const auto control = static_cast<uint16_t>(header >> pci::kMsiControlShift);
  const bool is_64bit = (control & pci::kMsiControl64Bit) != 0;
  if ((address & 3) != 0 || (!is_64bit && (address >> 32) != 0) || data > 0xFFFF) return kInvalidArg;
  // As an OS does, no more vectors than the capability offers, and data whose low bits are free
  // for the device to put each vector's number in.
  uint32_t vectors_log2 = 0;
  while (vectors_log2 < 5 && (1u << vectors_log2) < vectors) ++vectors_log2;
  const uint32_t offered_log2 = (control >> pci::kMsiControlMultipleCapableShift) & 7u;
  if (vectors != (1u << vectors_log2) || vectors_log2 > offered_log2 || (data & (vectors - 1)) != 0) return kInvalidArg;

  const uint32_t id_and_next = header & 0xFFFF;
  const uint16_t disabled = control & static_cast<uint16_t>(~(pci::kMsiControlEnable | pci::kMsiControlMultipleEnableMask));
  const uint32_t data_offset = msi + (is_64bit ? pci::kMsiData64 : pci::kMsiData32);
  uint32_t data_dword = 0;
  // As an OS does: disable, program address and data, then enable with the vectors asked for.
  HRESULT hr = Sim().ConfigWrite(device, msi, id_and_next | (uint32_t{disabled} << pci::kMsiControlShift));
  if (!Failed(hr)) hr = Sim().ConfigWrite(device, msi + pci::kMsiAddressLow, static_cast<uint32_t>(address));
  if (!Failed(hr) && is_64bit) {
    hr = Sim().ConfigWrite(device, msi + pci::kMsiAddressHigh, static_cast<uint32_t>(address >> 32));
  }
  if (!Failed(hr)) hr = Sim().ConfigRead(device, data_offset, &data_dword);
  if (!Failed(hr)) hr = Sim().ConfigWrite(device, data_offset, (data_dword & 0xFFFF0000u) | data);
  if (!Failed(hr)) {
    const uint32_t enabled = uint32_t{static_cast<uint16_t>(disabled | pci::kMsiControlEnable |
                                                            vectors_log2 << pci::kMsiControlMultipleEnableShift)};
    hr = Sim().ConfigWrite(device, msi, id_and_next | (enabled << pci::kMsiControlShift));
  }
  return hr;
}

}  // namespace hdvsim

namespace hdvsim {
namespace {

// One dword of an MSI-X table entry, written through the BAR as a guest's driver writes it.
HRESULT WriteEntryDword(HDV_DEVICE device, const HdvSimEnumeration& found, uint32_t vector, uint32_t field,
                        uint32_t value) {
  const uint64_t at = found.msix_table_offset + uint64_t{pci::kMsixEntrySize} * vector + field;
  return Sim().BarWrite(device, found.msix_table_bar, at, 4, &value);
}

// The capability list walked afresh, and the first MSI-X capability with vector in its table.
HRESULT FindMsix(HDV_DEVICE device, uint32_t vector, HdvSimEnumeration* found) {
  if (HRESULT hr = WalkCapabilities(device, found); Failed(hr)) return hr;
  if (found->msix_offset == 0) return kNotFound;
  return vector < found->msix_vectors ? kOk : kInvalidArg;
}

}  // namespace

HRESULT ProgramMsix(HDV_DEVICE device, uint32_t vector, uint64_t address, uint32_t data) {
  HdvSimEnumeration found{};
  if (HRESULT hr = FindMsix(device, vector, &found); Failed(hr)) return hr;
  if ((address & 3) != 0) return kInvalidArg;
  uint32_t header = 0;
  if (HRESULT hr = Sim().ConfigRead(device, found.msix_offset, &header); Failed(hr)) return hr;
  const uint32_t enable = uint32_t{pci::kMsixControlEnable} << pci::kMsixControlShift;
  const uint32_t function_mask = uint32_t{pci::kMsixControlFunctionMask} << pci::kMsixControlShift;
  const uint32_t ours = enable | function_mask;
  HRESULT hr = kOk;
  // As an OS does: the first vector enables MSI-X with the function masked and masks every entry.
  if ((header & enable) == 0) {
    hr = Sim().ConfigWrite(device, found.msix_offset, (header & ~ours) | ours);
    for (uint32_t v = 0; v < found.msix_vectors && !Failed(hr); ++v) {
      hr = WriteEntryDword(device, found, v, 12, pci::kMsixVectorMasked);
    }
    header |= ours;
  }
  // Masked while its message changes, then unmasked.
  if (!Failed(hr)) hr = WriteEntryDword(device, found, vector, 12, pci::kMsixVectorMasked);
  if (!Failed(hr)) hr = WriteEntryDword(device, found, vector, 0, static_cast<uint32_t>(address));
  if (!Failed(hr)) hr = WriteEntryDword(device, found, vector, 4, static_cast<uint32_t>(address >> 32));
  if (!Failed(hr)) hr = WriteEntryDword(device, found, vector, 8, data);
  if (!Failed(hr)) hr = WriteEntryDword(device, found, vector, 12, 0);
  if (!Failed(hr) && (header & function_mask) != 0) {
    hr = Sim().ConfigWrite(device, found.msix_offset, header & ~function_mask);
  }
  return hr;
}

HRESULT MaskMsixVector(HDV_DEVICE device, uint32_t vector, bool masked) {
  HdvSimEnumeration found{};
  if (HRESULT hr = FindMsix(device, vector, &found); Failed(hr)) return hr;
  return WriteEntryDword(device, found, vector, 12, masked ? pci::kMsixVectorMasked : 0);
}

}  // namespace hdvsim
