// The session's dispatch against a fake device: handshake and order, region and IRQ
// information, config merging and BAR registers, BAR access widths, reset, and bad messages.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <string>

#include "client.h"
#include "fake_port.h"
#include "vfio_user/session.h"

namespace hdvsim::vfio_user::testing {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session_.PowerOn(), kOk);
    Message version = VersionCommand();
    ASSERT_TRUE(Ok(version));
  }

  std::optional<Reply> Send(Message message) { return session_.Handle(message); }
  bool Ok(Message& message) {
    std::optional<Reply> reply = session_.Handle(message);
    return reply && (reply->header.flags & kFlagError) == 0;
  }
  // The errno of the reply to message, 0 for success; -1 if no reply came.
  int ErrorOf(Message message) {
    std::optional<Reply> reply = session_.Handle(message);
    if (!reply) return -1;
    EXPECT_EQ(reply->header.id, message.header.id);
    EXPECT_EQ(reply->header.command, message.header.command);
    if ((reply->header.flags & kFlagError) == 0) return 0;
    EXPECT_TRUE(reply->payload.empty()) << "an error reply is the header alone";
    return static_cast<int>(reply->header.error);
  }
  uint32_t ReadConfig(uint32_t offset, uint32_t count) {
    std::optional<Reply> reply = Send(RegionCommand(kRegionRead, kConfigRegion, offset, count));
    EXPECT_TRUE(reply && reply->payload.size() == sizeof(RegionAccessPayload) + count);
    uint32_t value = 0;
    if (reply && reply->payload.size() >= sizeof(RegionAccessPayload) + count) {
      std::memcpy(&value, reply->payload.data() + sizeof(RegionAccessPayload), count);
    }
    return value;
  }
  int WriteConfig(uint32_t offset, uint32_t count, uint32_t value) {
    return ErrorOf(RegionCommand(kRegionWrite, kConfigRegion, offset, count, &value));
  }

  FakePort port_;
  DmaSpace dma_;
  MsiRouter msi_;
  Session session_{port_, dma_, msi_};
};

TEST(SessionOrderTest, EverythingBeforeTheVersionAndASecondVersionAreRefused) {
  FakePort port;
  DmaSpace dma;
  MsiRouter msi;
  Session session(port, dma, msi);
  uint32_t argsz = 16;
  Message early = Command(kDeviceGetInfo, argsz);
  std::optional<Reply> reply = session.Handle(early);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.error, static_cast<uint32_t>(EINVAL));

  Message version = VersionCommand();
  reply = session.Handle(version);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->header.flags, kFlagTypeReply);
  ASSERT_GT(reply->payload.size(), 5u);
  const auto answered = Message{reply->header, reply->payload, {}}.Read<VersionPayload>();
  EXPECT_EQ(answered->major, 0);
  EXPECT_EQ(answered->minor, 0);
  EXPECT_EQ(reply->payload.back(), 0) << "the capabilities end in a NUL";
  const std::string json(reinterpret_cast<const char*>(reply->payload.data()) + 4);
  EXPECT_NE(json.find("\"max_data_xfer_size\":65536"), std::string::npos) << json;

  Message again = VersionCommand();
  reply = session.Handle(again);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.error, static_cast<uint32_t>(EINVAL));
}

TEST(SessionOrderTest, AVersionOtherThanZeroOrWithUnterminatedCapabilitiesIsRefused) {
  const struct {
    const char* what;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"major 1", {1, 0, 0, 0}},
      {"capabilities without a NUL", {0, 0, 0, 0, '{', '}'}},
      {"shorter than the version numbers", {0, 0}},
  };
  for (const auto& c : cases) {
    FakePort port;
    DmaSpace dma;
    MsiRouter msi;
    Session session(port, dma, msi);
    Message message = RawCommand(kVersion, c.payload.data(), c.payload.size());
    std::optional<Reply> reply = session.Handle(message);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->header.error, static_cast<uint32_t>(EINVAL)) << c.what;
  }
}

TEST_F(SessionTest, DeviceInfoNamesAResettablePciDeviceWithNineRegionsAndFiveIrqTypes) {
  const uint32_t request[4] = {16, 0, 0, 0};
  std::optional<Reply> reply = Send(Command(kDeviceGetInfo, request));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->payload.size(), 16u);
  uint32_t info[4];
  std::memcpy(info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info[1], static_cast<uint32_t>(VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET));
  EXPECT_EQ(info[2], 9u);
  EXPECT_EQ(info[3], 5u);
}

TEST_F(SessionTest, RegionSizesComeFromTheProbedBars) {
  const struct {
    uint32_t index;
    uint64_t size;
  } cases[] = {{0, 4096}, {1, 0}, {2, 65536}, {3, 0 /* upper half */}, {4, 0}, {5, 0}, {6, 0}, {7, 256}, {8, 0}};
  for (const auto& c : cases) {
    vfio_region_info request{};
    request.argsz = sizeof(request);
    request.index = c.index;
    std::optional<Reply> reply = Send(Command(kDeviceGetRegionInfo, request));
    ASSERT_TRUE(reply) << c.index;
    ASSERT_EQ(reply->payload.size(), sizeof(vfio_region_info)) << c.index;
    vfio_region_info info;
    std::memcpy(&info, reply->payload.data(), sizeof(info));
    EXPECT_EQ(info.size, c.size) << "region " << c.index;
    EXPECT_EQ(info.index, c.index);
    EXPECT_EQ(info.flags & VFIO_REGION_INFO_FLAG_MMAP, 0u) << "without section-backed ranges every access is a message";
  }
  vfio_region_info past{};
  past.argsz = sizeof(past);
  past.index = 9;
  EXPECT_EQ(ErrorOf(Command(kDeviceGetRegionInfo, past)), EINVAL);
}

TEST_F(SessionTest, ASectionBackedRangeIsASparseMmapAreaWhoseFileComesWithTheFullReply) {
  UniqueFd section = MemoryFile(0x8000);
  ASSERT_TRUE(section);
  port_.section_file = section.get();
  port_.section_bar_offset = 0x4000;
  port_.section_length = 0x8000;
  constexpr uint32_t kFullSize = sizeof(vfio_region_info) + 16 + 16;  // one area
  vfio_region_info request{};
  request.argsz = sizeof(request);
  request.index = 2;

  // Too little room: the size to ask again with, the mmap flag, and neither capability nor file.
  std::optional<Reply> reply = Send(Command(kDeviceGetRegionInfo, request));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->payload.size(), sizeof(vfio_region_info));
  vfio_region_info info;
  std::memcpy(&info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info.argsz, kFullSize);
  EXPECT_EQ(info.flags, VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE | VFIO_REGION_INFO_FLAG_MMAP)
      << "no capability flag: the client would look for one at cap_offset";
  EXPECT_TRUE(reply->fds.empty());

  // Room enough, as the client asks again: the capability with the one area, and the file.
  std::vector<uint8_t> bigger(kFullSize, 0);
  request.argsz = kFullSize;
  std::memcpy(bigger.data(), &request, sizeof(request));
  reply = Send(RawCommand(kDeviceGetRegionInfo, bigger.data(), bigger.size()));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->payload.size(), kFullSize);
  std::memcpy(&info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info.argsz, kFullSize);
  EXPECT_EQ(info.flags, VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE | VFIO_REGION_INFO_FLAG_MMAP |
                            VFIO_REGION_INFO_FLAG_CAPS);
  EXPECT_EQ(info.size, 65536u);
  EXPECT_EQ(info.cap_offset, sizeof(vfio_region_info));
  SparseMmapHeader sparse;
  std::memcpy(&sparse, reply->payload.data() + info.cap_offset, sizeof(sparse));
  EXPECT_EQ(sparse.header.id, VFIO_REGION_INFO_CAP_SPARSE_MMAP);
  EXPECT_EQ(sparse.header.version, 1);
  EXPECT_EQ(sparse.header.next, 0u);
  ASSERT_EQ(sparse.nr_areas, 1u);
  vfio_region_sparse_mmap_area area;
  std::memcpy(&area, reply->payload.data() + info.cap_offset + sizeof(sparse), sizeof(area));
  EXPECT_EQ(area.offset, 0x4000u);
  EXPECT_EQ(area.size, 0x8000u);
  // The client maps the area at the region's offset plus the area's: file offset 0 here.
  EXPECT_EQ(info.offset + area.offset, 0u);
  ASSERT_EQ(reply->fds.size(), 1u);
  struct stat given {}, own {};
  ASSERT_EQ(::fstat(reply->fds[0].get(), &given), 0);
  ASSERT_EQ(::fstat(section.get(), &own), 0);
  EXPECT_EQ(given.st_ino, own.st_ino) << "the section's own file";

  // The other BAR has no range: nothing mappable there.
  request.argsz = sizeof(request);
  request.index = 0;
  reply = Send(Command(kDeviceGetRegionInfo, request));
  ASSERT_TRUE(reply);
  std::memcpy(&info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info.flags & VFIO_REGION_INFO_FLAG_MMAP, 0u);
  EXPECT_TRUE(reply->fds.empty());
}

TEST_F(SessionTest, MsiIrqInfoCountsTheVectorsTheCapabilityOffers) {
  vfio_irq_info request{};
  request.argsz = sizeof(request);
  request.index = kMsiIrqIndex;
  std::optional<Reply> reply = Send(Command(kDeviceGetIrqInfo, request));
  ASSERT_TRUE(reply);
  vfio_irq_info info;
  ASSERT_EQ(reply->payload.size(), sizeof(info));
  std::memcpy(&info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info.count, 1u);
  EXPECT_NE(info.flags & VFIO_IRQ_INFO_EVENTFD, 0u);
  request.index = VFIO_PCI_ERR_IRQ_INDEX;
  reply = Send(Command(kDeviceGetIrqInfo, request));
  ASSERT_TRUE(reply);
  std::memcpy(&info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info.count, 0u);
}

TEST_F(SessionTest, NarrowAndCrossingConfigWritesReachTheDeviceAsMergedDwords) {
  port_.Put32(0x3C, 0x11223344);
  port_.Put32(0x40, port_.Get32(0x40));
  const struct {
    const char* what;
    uint32_t offset;
    uint32_t count;
    uint32_t value;
    std::vector<FakePort::ConfigWriteSeen> expected;
  } cases[] = {
      {"a byte", 0x3C, 1, 0xAA, {{0x3C, 0x112233AA}}},
      {"a word in the upper half", 0x3E, 2, 0xBEEF, {{0x3C, 0xBEEF33AA}}},
      {"a dword", 0x3C, 4, 0x01020304, {{0x3C, 0x01020304}}},
      // 0x3F..0x40 crosses into the MSI capability's first dword.
      {"a word across two dwords", 0x3F, 2, 0x5566, {{0x3C, 0x66020304}, {0x40, (port_.Get32(0x40) & ~0xFFu) | 0x55}}},
  };
  for (const auto& c : cases) {
    port_.writes.clear();
    EXPECT_EQ(WriteConfig(c.offset, c.count, c.value), 0) << c.what;
    EXPECT_EQ(port_.writes, c.expected) << c.what;
  }
  EXPECT_EQ(ReadConfig(0x3D, 2), 0x0203u) << "reads are assembled from dwords too";
  EXPECT_EQ(ReadConfig(0x3F, 2), 0x5566u);
}

TEST_F(SessionTest, BarRegistersAnswerSizingFromTheProbedBarsAndNeverReachTheDevice) {
  port_.writes.clear();
  const struct {
    uint32_t offset;
    uint32_t after_all_ones;
  } cases[] = {
      {0x10, 0xFFFFF000}, {0x14, 0}, {0x18, 0xFFFF000C}, {0x1C, 0xFFFFFFFF}, {0x20, 0}, {0x24, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteConfig(c.offset, 4, 0xFFFFFFFF), 0);
    EXPECT_EQ(ReadConfig(c.offset, 4), c.after_all_ones) << std::hex << c.offset;
  }
  EXPECT_EQ(WriteConfig(0x10, 4, 0xFEB00000), 0);
  EXPECT_EQ(ReadConfig(0x10, 4), 0xFEB00000u);
  EXPECT_EQ(WriteConfig(0x11, 1, 0x12), 0) << "a byte of the address, merged";
  EXPECT_EQ(ReadConfig(0x10, 4), 0xFEB01000u) << "bits below the BAR's size stay zero";
  EXPECT_EQ(WriteConfig(0x18, 4, 0xC0000000), 0);
  EXPECT_EQ(ReadConfig(0x18, 4), 0xC000000Cu) << "the type bits stay";
  EXPECT_TRUE(port_.writes.empty()) << "the device saw " << port_.writes.size() << " BAR register writes";
}

TEST_F(SessionTest, BarAccessesKeepTheGuestsWidthAndStayInsideImplementedBars) {
  const uint64_t value = 0x0123456789ABCDEF;
  for (uint32_t width : {1u, 2u, 4u, 8u}) {
    port_.widths.clear();
    EXPECT_EQ(ErrorOf(RegionCommand(kRegionWrite, 0, 0x100, width, &value)), 0) << width;
    EXPECT_EQ(ErrorOf(RegionCommand(kRegionRead, 0, 0x100, width)), 0) << width;
    EXPECT_EQ(port_.widths, (std::vector<uint32_t>{width, width})) << width;
  }
  const struct {
    const char* what;
    uint32_t region;
    uint64_t offset;
    uint32_t count;
  } refused[] = {
      {"a width no instruction has", 0, 0, 3},
      {"a read of 16 bytes", 0, 0, 16},
      {"past the end of BAR 0", 0, 4096 - 2, 4},
      {"an offset far out", 0, UINT64_MAX - 1, 4},
      {"an unimplemented BAR", 1, 0, 4},
      {"the upper half of a 64-bit BAR", 3, 0, 4},
      {"the ROM region", 6, 0, 4},
      {"a region index past the last", 12, 0, 4},
      {"config space past 256 bytes", kConfigRegion, 254, 4},
      {"an empty read", kConfigRegion, 0, 0},
  };
  for (const auto& c : refused) {
    port_.widths.clear();
    EXPECT_EQ(ErrorOf(RegionCommand(kRegionRead, c.region, c.offset, c.count)), EINVAL) << c.what;
    EXPECT_EQ(ErrorOf(RegionCommand(kRegionWrite, c.region, c.offset, c.count, std::vector<uint8_t>(16).data())),
              EINVAL)
        << c.what;
    EXPECT_TRUE(port_.widths.empty()) << c.what;
  }
}

TEST_F(SessionTest, APostedWriteGetsNoReplyEvenWhenItFails) {
  const uint32_t value = 1;
  EXPECT_EQ(ErrorOf(RegionCommand(kRegionWrite, 0, 0, 4, &value, kFlagNoReply)), -1);
  EXPECT_EQ(ErrorOf(RegionCommand(kRegionWrite, 0, 8192, 4, &value, kFlagNoReply)), -1);
  EXPECT_EQ(session_.counts().errors, 1u);
  EXPECT_EQ(port_.bar0[0], 1);
}

TEST_F(SessionTest, ResetIsAPowerCycleThatClearsTheBarRegisters) {
  EXPECT_EQ(WriteConfig(0x10, 4, 0xFEB00000), 0);
  EXPECT_EQ(ErrorOf(Command(kDeviceReset)), 0);
  EXPECT_EQ(port_.power_offs, 1);
  EXPECT_EQ(port_.power_ons, 2);
  EXPECT_EQ(ReadConfig(0x10, 4), 0u);
  EXPECT_EQ(session_.counts().resets, 1u);
}

// Messages that are malformed for their command: each answers EINVAL and changes nothing.
TEST_F(SessionTest, MalformedMessagesAreAnsweredWithAnErrorAndChangeNothing) {
  const DmaMapPayload map{32, kDmaReadable, 0, 0x1000, 0x1000};
  const IrqSetPayload irqs{20, VFIO_IRQ_SET_DATA_BOOL | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0, 1};
  const uint32_t value = 0;
  Message reply_typed = Command(kDeviceGetInfo, std::array<uint32_t, 4>{16, 0, 0, 0});
  reply_typed.header.flags = kFlagTypeReply;
  Message unmap_with_flags = Command(kDmaUnmap, DmaUnmapPayload{24, 1, 0x1000, 0x1000});
  Message unmap_all_with_range = Command(kDmaUnmap, DmaUnmapPayload{24, kDmaUnmapAll, 0x1000, 0x1000});
  Message write_with_extra = RegionCommand(kRegionWrite, 0, 0, 4, &value);
  write_with_extra.payload.push_back(0);
  write_with_extra.header.size += 1;
  Message read_with_data = RegionCommand(kRegionRead, 0, 0, 4, &value);
  Message reset_with_payload = Command(kDeviceReset, value);
  struct Case {
    const char* what;
    Message message;
  };
  Case cases[] = {
      {"a DMA map cut short", RawCommand(kDmaMap, &map, sizeof(map) - 1)},
      {"a DMA map whose argsz is too small", Command(kDmaMap, DmaMapPayload{16, kDmaReadable, 0, 0x1000, 0x1000})},
      {"a DMA unmap cut short", RawCommand(kDmaUnmap, &map, 20)},
      {"a DMA unmap with flags", std::move(unmap_with_flags)},
      {"a DMA unmap of everything that names a range", std::move(unmap_all_with_range)},
      {"device info without argsz", RawCommand(kDeviceGetInfo, &value, 2)},
      {"device info with a small argsz", Command(kDeviceGetInfo, std::array<uint32_t, 4>{8, 0, 0, 0})},
      {"region info cut short", RawCommand(kDeviceGetRegionInfo, &map, 16)},
      {"IRQ info for index 5", Command(kDeviceGetIrqInfo, std::array<uint32_t, 4>{16, 0, 5, 0})},
      {"SET_IRQS cut short", RawCommand(kDeviceSetIrqs, &irqs, 12)},
      {"SET_IRQS with bools missing", Command(kDeviceSetIrqs, irqs)},
      {"SET_IRQS with two data types",
       Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_DATA_BOOL |
                                                     VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0, 1})},
      {"SET_IRQS masking MSI",
       Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_MASK, kMsiIrqIndex, 0, 1})},
      {"SET_IRQS past the vectors",
       Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 1, 1})},
      {"SET_IRQS with a huge count",
       Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, kMsiIrqIndex, 0,
                                             0xFFFFFFFF})},
      {"a region read cut short", RawCommand(kRegionRead, &map, 12)},
      {"a region read with data", std::move(read_with_data)},
      {"a region write with a byte too many", std::move(write_with_extra)},
      {"a region write with its data missing", RegionCommand(kRegionWrite, 0, 0, 4)},
      {"a reset with a payload", std::move(reset_with_payload)},
      {"a reply from the client", std::move(reply_typed)},
      {"an unknown command", Command(99)},
      {"command 0", Command(0)},
  };
  for (Case& c : cases) {
    port_.writes.clear();
    port_.widths.clear();
    EXPECT_EQ(ErrorOf(std::move(c.message)), EINVAL) << c.what;
    EXPECT_TRUE(port_.writes.empty() && port_.widths.empty()) << c.what;
    EXPECT_EQ(dma_.map_count(), 0u) << c.what;
    EXPECT_EQ(port_.power_ons, 1) << c.what;
  }
}

// QEMU unmaps an IOMMU space as large as the address space with VFIO_DMA_UNMAP_FLAG_ALL.
TEST_F(SessionTest, AnUnmapOfEverythingRemovesEveryMap) {
  for (uint64_t address : {0x1000ull, 0x100000ull, 0xFFFFF000ull}) {
    Message map = Command(kDmaMap, DmaMapPayload{32, kDmaReadable, 0, address, 0x1000});
    map.fds.push_back(MemoryFile(0x1000));
    ASSERT_EQ(ErrorOf(std::move(map)), 0);
  }
  ASSERT_EQ(dma_.map_count(), 3u);
  EXPECT_EQ(ErrorOf(Command(kDmaUnmap, DmaUnmapPayload{24, kDmaUnmapAll, 0, 0})), 0);
  EXPECT_EQ(dma_.map_count(), 0u);
}

TEST_F(SessionTest, KnownCommandsThisServerDoesNotOfferAnswerNotSupported) {
  for (uint16_t command : {kDeviceGetRegionIoFds, kDmaRead, kDmaWrite, kRegionWriteMulti, kDeviceFeature}) {
    EXPECT_EQ(ErrorOf(Command(command, std::array<uint32_t, 8>{})), ENOTSUP) << command;
  }
}

TEST_F(SessionTest, DescriptorsOnACommandThatTakesNoneAreRefusedAndClosed) {
  Message message = Command(kDeviceGetInfo, std::array<uint32_t, 4>{16, 0, 0, 0});
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  message.fds.emplace_back(fd);
  EXPECT_EQ(ErrorOf(std::move(message)), EINVAL);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
}

}  // namespace
}  // namespace hdvsim::vfio_user::testing
