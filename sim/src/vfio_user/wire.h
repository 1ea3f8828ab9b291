// The vfio-user wire format: message header, command numbers, flags and the fixed payloads
// this server reads and writes. Structures shared with VFIO come from <linux/vfio.h>.
#pragma once

#include <linux/vfio.h>

#include <cstddef>
#include <cstdint>

namespace hdvsim::vfio_user {

struct Header {
  uint16_t id;
  uint16_t command;
  uint32_t size;  // of the whole message, header included
  uint32_t flags;
  uint32_t error;  // an errno value in an error reply
};
static_assert(sizeof(Header) == 16 && offsetof(Header, size) == 4 && offsetof(Header, error) == 12);

enum Command : uint16_t {
  kVersion = 1,
  kDmaMap = 2,
  kDmaUnmap = 3,
  kDeviceGetInfo = 4,
  kDeviceGetRegionInfo = 5,
  kDeviceGetRegionIoFds = 6,
  kDeviceGetIrqInfo = 7,
  kDeviceSetIrqs = 8,
  kRegionRead = 9,
  kRegionWrite = 10,
  kDmaRead = 11,
  kDmaWrite = 12,
  kDeviceReset = 13,
  kRegionWriteMulti = 15,
  kDeviceFeature = 16,
};

inline constexpr uint32_t kFlagTypeMask = 0xF;
inline constexpr uint32_t kFlagTypeCommand = 0x0;
inline constexpr uint32_t kFlagTypeReply = 0x1;
inline constexpr uint32_t kFlagNoReply = 0x10;
inline constexpr uint32_t kFlagError = 0x20;

struct VersionPayload {
  uint16_t major;
  uint16_t minor;
  // followed by optional JSON capabilities, NUL-terminated
};
static_assert(sizeof(VersionPayload) == 4);

struct DmaMapPayload {
  uint32_t argsz;
  uint32_t flags;
  uint64_t offset;  // in the file descriptor sent with the message
  uint64_t address;
  uint64_t size;
};
static_assert(sizeof(DmaMapPayload) == 32 && offsetof(DmaMapPayload, address) == 16);

inline constexpr uint32_t kDmaReadable = 1u << 0;
inline constexpr uint32_t kDmaWritable = 1u << 1;

struct DmaUnmapPayload {
  uint32_t argsz;
  uint32_t flags;
  uint64_t address;
  uint64_t size;
};
static_assert(sizeof(DmaUnmapPayload) == 24 && offsetof(DmaUnmapPayload, size) == 16);

// VFIO_DMA_UNMAP_FLAG_ALL: every map, with an address and size of 0 (QEMU sends it for an
// IOMMU space as large as the address space).
inline constexpr uint32_t kDmaUnmapAll = 1u << 1;

// REGION_READ and REGION_WRITE: the access, then (write request, read reply) the data.
struct RegionAccessPayload {
  uint64_t offset;
  uint32_t region;
  uint32_t count;
};
static_assert(sizeof(RegionAccessPayload) == 16);

// One posted write of REGION_WRITE_MULTI.
struct MultiWriteEntry {
  uint64_t offset;
  uint32_t region;
  uint32_t count;  // at most 8
  uint8_t data[8];
};
static_assert(sizeof(MultiWriteEntry) == 24);

// SET_IRQS: vfio_irq_set without its flexible data array, which C++ cannot hold by value.
struct IrqSetPayload {
  uint32_t argsz;
  uint32_t flags;
  uint32_t index;
  uint32_t start;
  uint32_t count;
  // followed by count bools with VFIO_IRQ_SET_DATA_BOOL
};
static_assert(sizeof(IrqSetPayload) == sizeof(vfio_irq_set) && offsetof(IrqSetPayload, count) == offsetof(vfio_irq_set, count));

// The VFIO structures as they travel: the version of <linux/vfio.h> decides their size, so the
// wire sizes are pinned here.
inline constexpr uint32_t kDeviceInfoSize = 16;  // argsz, flags, num_regions, num_irqs
inline constexpr uint32_t kRegionInfoSize = 32;
inline constexpr uint32_t kIrqInfoSize = 16;
static_assert(offsetof(vfio_device_info, num_irqs) + 4 == kDeviceInfoSize);
static_assert(sizeof(vfio_region_info) == kRegionInfoSize);
static_assert(sizeof(vfio_irq_info) == kIrqInfoSize);

// The sparse mmap capability without its flexible array of areas (16 bytes each), which C++
// cannot hold by value.
struct SparseMmapHeader {
  vfio_info_cap_header header;
  uint32_t nr_areas;
  uint32_t reserved;
};
inline constexpr uint32_t kSparseMmapHeaderSize = 16;
static_assert(sizeof(SparseMmapHeader) == kSparseMmapHeaderSize &&
              offsetof(SparseMmapHeader, nr_areas) == offsetof(vfio_region_info_cap_sparse_mmap, nr_areas) &&
              offsetof(vfio_region_info_cap_sparse_mmap, areas) == kSparseMmapHeaderSize);
static_assert(sizeof(vfio_region_sparse_mmap_area) == 16);

// What this server offers. The data limit keeps every message within kMaxMessageSize; it must
// stay at least 256 bytes, because QEMU reads the first 256 bytes of config space in one go.
inline constexpr uint32_t kMaxDataTransfer = 64 * 1024;
inline constexpr uint32_t kMaxMessageSize = sizeof(Header) + sizeof(RegionAccessPayload) + kMaxDataTransfer;
inline constexpr uint32_t kMaxFdsPerMessage = 16;  // the most QEMU accepts as a peer's limit
inline constexpr uint32_t kMaxDmaMaps = 1024;
inline constexpr uint32_t kPageSize = 4096;
static_assert(kMaxDataTransfer >= 256);

// Region and IRQ indexes of a PCI device, as VFIO numbers them.
inline constexpr uint32_t kBarRegionCount = 6;  // regions 0 to 5
inline constexpr uint32_t kConfigRegion = VFIO_PCI_CONFIG_REGION_INDEX;
inline constexpr uint32_t kRegionCount = VFIO_PCI_NUM_REGIONS;
inline constexpr uint32_t kIrqTypeCount = VFIO_PCI_NUM_IRQS;
inline constexpr uint32_t kMsiIrqIndex = VFIO_PCI_MSI_IRQ_INDEX;
inline constexpr uint32_t kMsixIrqIndex = VFIO_PCI_MSIX_IRQ_INDEX;
// The config region: a conventional function's 256 bytes.
inline constexpr uint32_t kConfigRegionSize = 256;

}  // namespace hdvsim::vfio_user
