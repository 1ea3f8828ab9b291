// The dispatch of one connection's messages.
#include "vfio_user/session.h"

#include <errno.h>

#include <cstring>
#include <string_view>

#include "core/hresults.h"
#include "pci/pci_config_layout.h"

namespace hdvsim::vfio_user {
namespace {

// What this server offers; every key is one the client proposed or a limit it must honour.
constexpr std::string_view kCapabilities =
    "{\"capabilities\":{\"max_msg_fds\":16,\"max_data_xfer_size\":65536,\"max_dma_maps\":1024,\"pgsizes\":4096}}";
static_assert(kMaxFdsPerMessage == 16 && kMaxDataTransfer == 65536 && kMaxDmaMaps == 1024 && kPageSize == 4096,
              "the advertised capabilities follow the limits");

bool ValidAccessWidth(uint32_t count) noexcept { return count == 1 || count == 2 || count == 4 || count == 8; }

// How many descriptors each command may carry.
size_t FdsAllowed(uint16_t command) noexcept {
  switch (command) {
    case kDmaMap: return 1;
    case kDeviceSetIrqs: return kMaxFdsPerMessage;
    default: return 0;
  }
}

}  // namespace

HRESULT Session::PowerOn() {
  const HRESULT hr = port_.PowerOn();
  powered_ = !Failed(hr);
  config_.Reset();
  return hr;
}

void Session::PowerOff() {
  if (powered_) port_.PowerOff();
  powered_ = false;
}

std::optional<Reply> Session::Reject(const Header& header, uint32_t error) {
  ++counts_.messages;
  ++counts_.errors;
  if ((header.flags & kFlagNoReply) != 0) return std::nullopt;
  return ReplyTo(header, error);
}

std::optional<Reply> Session::Handle(Message& message) {
  ++counts_.messages;
  Reply reply = ReplyTo(message.header);
  uint32_t error = 0;
  if ((message.header.flags & kFlagTypeMask) != kFlagTypeCommand) {
    error = EINVAL;  // this server sends no commands, so no reply is expected from the client
  } else if (message.fds.size() > FdsAllowed(message.header.command)) {
    error = EINVAL;
  } else if (!negotiated_ && message.header.command != kVersion) {
    error = EINVAL;  // the version comes first
  } else {
    error = Dispatch(message, reply);
  }
  if (error != 0) {
    ++counts_.errors;
    reply = ReplyTo(message.header, error);  // an error reply is the header alone
  }
  if (!message.wants_reply()) return std::nullopt;
  return reply;
}

uint32_t Session::Dispatch(Message& message, Reply& reply) {
  switch (message.header.command) {
    case kVersion: return OnVersion(message, reply);
    case kDmaMap: return OnDmaMap(message);
    case kDmaUnmap: return OnDmaUnmap(message, reply);
    case kDeviceGetInfo: return OnDeviceGetInfo(message, reply);
    case kDeviceGetRegionInfo: return OnGetRegionInfo(message, reply);
    case kDeviceGetIrqInfo: return OnGetIrqInfo(message, reply);
    case kDeviceSetIrqs: return OnSetIrqs(message);
    case kRegionRead: return OnRegionRead(message, reply);
    case kRegionWrite: return OnRegionWrite(message, reply);
    case kDeviceReset: return OnDeviceReset(message);
    case kDeviceGetRegionIoFds:
    case kDmaRead:
    case kDmaWrite:
    case kRegionWriteMulti:
    case kDeviceFeature: return ENOTSUP;  // known, not offered (DMA goes through the shared descriptors)
    default: return EINVAL;
  }
}

uint32_t Session::OnVersion(const Message& message, Reply& reply) {
  if (negotiated_) return EINVAL;
  const auto version = message.Read<VersionPayload>();
  if (!version || version->major != 0) return EINVAL;
  // The capabilities, when sent, are a NUL-terminated text.
  if (message.payload.size() > sizeof(VersionPayload) && message.payload.back() != 0) return EINVAL;
  negotiated_ = true;
  reply.Append(VersionPayload{0, 0});
  reply.Append(kCapabilities.data(), kCapabilities.size());
  reply.Append(uint8_t{0});
  return 0;
}

uint32_t Session::OnDmaMap(Message& message) {
  const auto request = message.Read<DmaMapPayload>();
  if (!request || request->argsz < sizeof(DmaMapPayload)) return EINVAL;
  UniqueFd fd = message.fds.empty() ? UniqueFd() : std::move(message.fds.front());
  return dma_.Map(*request, std::move(fd));
}

uint32_t Session::OnDmaUnmap(const Message& message, Reply& reply) {
  const auto request = message.Read<DmaUnmapPayload>();
  if (!request || request->argsz < sizeof(DmaUnmapPayload)) return EINVAL;
  if (request->flags == kDmaUnmapAll) {
    if (request->address != 0 || request->size != 0) return EINVAL;
    dma_.Clear();
  } else if (request->flags != 0) {
    return EINVAL;
  } else if (uint32_t error = dma_.Unmap(request->address, request->size); error != 0) {
    return error;
  }
  reply.Append(*request);
  return 0;
}

uint32_t Session::OnDeviceGetInfo(const Message& message, Reply& reply) {
  const auto argsz = message.Read<uint32_t>();
  if (!argsz || *argsz < kDeviceInfoSize) return EINVAL;
  const uint32_t info[4] = {kDeviceInfoSize, VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET, kRegionCount,
                            kIrqTypeCount};
  reply.Append(info);
  return 0;
}

uint32_t Session::OnGetRegionInfo(const Message& message, Reply& reply) {
  const auto request = message.Read<vfio_region_info>();
  if (!request || request->argsz < kRegionInfoSize || request->index >= kRegionCount) return EINVAL;
  vfio_region_info info{};
  info.argsz = kRegionInfoSize;
  info.index = request->index;
  MappableAreas mappable;
  if (request->index < kBarRegionCount) {
    info.size = config_.layouts()[request->index].size;  // 0 for an unimplemented BAR or an upper half
    if (info.size != 0) mappable = ChooseMappableAreas(port_.SectionPieces(request->index), info.size);
  } else if (request->index == kConfigRegion) {
    info.size = kConfigRegionSize;
  }
  if (info.size != 0) info.flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
  if (mappable.areas.empty()) {
    // Nothing is mappable, so the offset is only a name; VFIO's convention keeps regions apart.
    info.offset = uint64_t{request->index} << 40;
    reply.Append(info);
    return 0;
  }
  // The areas follow as VFIO's sparse mmap capability, and the section's file comes with them;
  // a client that left too little room is told the size to ask again with, as Linux does, but
  // without the capability flag, which would point its checks at a capability not sent.
  const uint32_t areas_size = static_cast<uint32_t>(mappable.areas.size() * sizeof(vfio_region_sparse_mmap_area));
  const uint32_t needed = kRegionInfoSize + kSparseMmapHeaderSize + areas_size;
  info.argsz = needed;
  info.flags |= VFIO_REGION_INFO_FLAG_MMAP;
  info.offset = mappable.region_offset;
  if (request->argsz < needed) {
    reply.Append(info);
    return 0;
  }
  info.flags |= VFIO_REGION_INFO_FLAG_CAPS;
  info.cap_offset = kRegionInfoSize;
  SparseMmapHeader sparse{};
  sparse.header.id = VFIO_REGION_INFO_CAP_SPARSE_MMAP;
  sparse.header.version = 1;
  sparse.header.next = 0;
  sparse.nr_areas = static_cast<uint32_t>(mappable.areas.size());
  reply.Append(info);
  reply.Append(sparse);
  reply.Append(mappable.areas.data(), areas_size);
  reply.fds.push_back(std::move(mappable.file));
  return 0;
}

uint32_t Session::OnGetIrqInfo(const Message& message, Reply& reply) {
  const auto request = message.Read<vfio_irq_info>();
  if (!request || request->argsz < kIrqInfoSize || request->index >= kIrqTypeCount) return EINVAL;
  vfio_irq_info info{};
  info.argsz = kIrqInfoSize;
  info.index = request->index;
  info.flags = VFIO_IRQ_INFO_EVENTFD;
  // MSI and MSI-X are the interrupt types the platform delivers; their vectors are what the
  // capabilities offer. MSI-X vectors take eventfds one at a time and may be masked by the client
  // (VFIO_IRQ_SET_ACTION_MASK, UNMASK), which masks the function's own table entry.
  if (request->index == kMsiIrqIndex) {
    info.flags |= VFIO_IRQ_INFO_NORESIZE;
    info.count = msi_.capability().vectors;
  } else if (request->index == kMsixIrqIndex) {
    info.flags |= VFIO_IRQ_INFO_MASKABLE;
    info.count = msi_.msix_capability().vectors;
  }
  reply.Append(info);
  return 0;
}

uint32_t Session::OnSetIrqs(Message& message) {
  const auto request = message.Read<IrqSetPayload>();
  if (!request || request->argsz < sizeof(IrqSetPayload) || request->index >= kIrqTypeCount) return EINVAL;
  const uint32_t data_type = request->flags & VFIO_IRQ_SET_DATA_TYPE_MASK;
  const uint32_t action = request->flags & VFIO_IRQ_SET_ACTION_TYPE_MASK;
  if ((request->flags & ~(VFIO_IRQ_SET_DATA_TYPE_MASK | VFIO_IRQ_SET_ACTION_TYPE_MASK)) != 0) return EINVAL;
  const bool one_data_type =
      data_type == VFIO_IRQ_SET_DATA_NONE || data_type == VFIO_IRQ_SET_DATA_BOOL || data_type == VFIO_IRQ_SET_DATA_EVENTFD;
  if (!one_data_type) return EINVAL;
  if (data_type != VFIO_IRQ_SET_DATA_EVENTFD && !message.fds.empty()) return EINVAL;
  if (request->index == kMsixIrqIndex && msi_.msix_capability().offset != 0) {
    return OnSetMsixIrqs(*request, data_type, action, message);
  }
  if (action != VFIO_IRQ_SET_ACTION_TRIGGER) return EINVAL;  // MSI here is not maskable
  if (request->index != kMsiIrqIndex) {
    // Turning off an interrupt type the device does not have is harmless; anything else is not.
    return request->count == 0 && data_type != VFIO_IRQ_SET_DATA_BOOL && message.fds.empty() ? 0 : EINVAL;
  }
  switch (data_type) {
    case VFIO_IRQ_SET_DATA_EVENTFD:
      if (request->count == 0 && message.fds.empty()) return 0;
      return msi_.AssignEventfds(request->start, request->count, std::move(message.fds));
    case VFIO_IRQ_SET_DATA_NONE:
      if (request->count == 0 && request->start == 0) {
        msi_.ReleaseEventfds();
        return 0;
      }
      return msi_.Trigger(request->start, request->count, nullptr);
    default: {
      if (message.payload.size() - sizeof(IrqSetPayload) != request->count) return EINVAL;
      const std::vector<uint8_t> which(message.payload.begin() + sizeof(IrqSetPayload), message.payload.end());
      return msi_.Trigger(request->start, request->count, &which);
    }
  }
}

uint32_t Session::OnSetMsixIrqs(const IrqSetPayload& request, uint32_t data_type, uint32_t action,
                                Message& message) {
  const uint32_t vectors = msi_.msix_capability().vectors;
  if (request.start > vectors || request.count > vectors - request.start) return EINVAL;
  std::vector<uint8_t> which;
  if (data_type == VFIO_IRQ_SET_DATA_BOOL) {
    if (message.payload.size() - sizeof(IrqSetPayload) != request.count) return EINVAL;
    which.assign(message.payload.begin() + sizeof(IrqSetPayload), message.payload.end());
  }
  const std::vector<uint8_t>* selected = data_type == VFIO_IRQ_SET_DATA_BOOL ? &which : nullptr;
  if (action == VFIO_IRQ_SET_ACTION_MASK || action == VFIO_IRQ_SET_ACTION_UNMASK) {
    if (data_type == VFIO_IRQ_SET_DATA_EVENTFD) return EINVAL;
    const bool masked = action == VFIO_IRQ_SET_ACTION_MASK;
    return Failed(WriteTable(msi_.MsixMaskWrites(request.start, request.count, selected, masked))) ? EIO : 0;
  }
  if (action != VFIO_IRQ_SET_ACTION_TRIGGER) return EINVAL;
  switch (data_type) {
    case VFIO_IRQ_SET_DATA_EVENTFD: {
      if (request.count == 0 && message.fds.empty()) return 0;
      if (uint32_t error = msi_.AssignMsixEventfds(request.start, request.count, std::move(message.fds)); error != 0) {
        return error;
      }
      // A client that keeps the guest's table itself never writes the function's: the server
      // programs each entry with a message of its own, unmasked while its vector has an eventfd.
      return Failed(WriteTable(msi_.MsixServerProgramming(request.start, request.count))) ? EIO : 0;
    }
    case VFIO_IRQ_SET_DATA_NONE:
      if (request.count == 0 && request.start == 0) {
        msi_.ReleaseMsixEventfds();
        return Failed(WriteTable(msi_.MsixServerProgramming(0, vectors))) ? EIO : 0;
      }
      return msi_.TriggerMsix(request.start, request.count, nullptr);
    default:
      return msi_.TriggerMsix(request.start, request.count, selected);
  }
}

HRESULT Session::WriteBar(uint32_t bar, uint64_t offset, uint32_t count, const uint8_t* data, bool by_client) {
  if (!msi_.TableHolds(bar, offset, count)) return port_.BarWrite(bar, offset, count, data);
  const MsixCapability msix = msi_.msix_capability();
  bool unmasks = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = offset + i;
    if (at < msix.table_offset) continue;
    if ((at - msix.table_offset) % pci::kMsixEntrySize == 12 && (data[i] & pci::kMsixVectorMasked) == 0) unmasks = true;
  }
  if (unmasks) msi_.ObserveTableWrite(bar, offset, count, data, by_client);
  const HRESULT hr = port_.BarWrite(bar, offset, count, data);
  if (!unmasks) msi_.ObserveTableWrite(bar, offset, count, data, by_client);
  return hr;
}

HRESULT Session::WriteTable(const std::vector<TableWrite>& writes) {
  for (const TableWrite& write : writes) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(write.value >> (8 * i));
    if (HRESULT hr = WriteBar(write.bar, write.offset, 4, bytes, false); Failed(hr)) return hr;
  }
  return kOk;
}

uint32_t Session::CheckBarAccess(uint32_t bar, uint64_t offset, uint32_t count) const {
  const uint64_t size = config_.layouts()[bar].size;
  if (size == 0 || offset >= size || count > size - offset) return EINVAL;
  // BAR accesses arrive one guest instruction at a time, as the platform hands them on.
  return ValidAccessWidth(count) ? 0 : EINVAL;
}

uint32_t Session::OnRegionRead(const Message& message, Reply& reply) {
  const auto access = message.Read<RegionAccessPayload>();
  if (!access || message.payload.size() != sizeof(RegionAccessPayload)) return EINVAL;
  if (access->count == 0 || access->count > kMaxDataTransfer) return EINVAL;
  std::vector<uint8_t> data(access->count);
  if (access->region == kConfigRegion) {
    if (uint32_t error = config_.Read(access->offset, access->count, data.data()); error != 0) return error;
  } else if (access->region < kBarRegionCount) {
    if (uint32_t error = CheckBarAccess(access->region, access->offset, access->count); error != 0) return error;
    if (Failed(port_.BarRead(access->region, access->offset, access->count, data.data()))) return EIO;
  } else {
    return EINVAL;
  }
  reply.Append(*access);
  reply.Append(data.data(), data.size());
  return 0;
}

uint32_t Session::OnRegionWrite(const Message& message, Reply& reply) {
  const auto access = message.Read<RegionAccessPayload>();
  if (!access || access->count == 0 || message.payload.size() - sizeof(RegionAccessPayload) != access->count) {
    return EINVAL;
  }
  const uint8_t* data = message.payload.data() + sizeof(RegionAccessPayload);
  if (access->region == kConfigRegion) {
    if (uint32_t error = config_.Write(access->offset, access->count, data); error != 0) return error;
    // A guest (re)initialising MSI-X gets the server's entries written again (see MsixRoute).
    if (Failed(WriteTable(msi_.MsixServerProgramming(0, msi_.msix_capability().vectors)))) return EIO;
  } else if (access->region < kBarRegionCount) {
    if (uint32_t error = CheckBarAccess(access->region, access->offset, access->count); error != 0) return error;
    if (Failed(WriteBar(access->region, access->offset, access->count, data, true))) return EIO;
  } else {
    return EINVAL;
  }
  reply.Append(*access);
  return 0;
}

uint32_t Session::OnDeviceReset(const Message& message) {
  if (!message.payload.empty()) return EINVAL;
  // A reset is a power cycle of the function: the device stops, and starts again with its
  // registers as after power-on; the client's memory and eventfds stay.
  ++counts_.resets;
  PowerOff();
  msi_.ResetProgramming();
  if (Failed(PowerOn())) return EIO;
  // The function's table is reset with it; the vectors that keep their eventfds get their
  // server messages again.
  const uint32_t vectors = msi_.msix_capability().vectors;
  return Failed(WriteTable(msi_.MsixServerProgramming(0, vectors))) ? EIO : 0;
}

}  // namespace hdvsim::vfio_user
