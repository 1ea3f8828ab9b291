// MSI-X through the server: the MSI-X interrupt index with an eventfd per vector, the function's
// table programmed by the server for a client that keeps the guest's table itself (as QEMU's does)
// or by the client's own writes, masking by the table and by SET_IRQS, and a reset.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "client.h"
#include "fake_port.h"
#include "vfio_user/session.h"

namespace hdvsim::vfio_user::testing {
namespace {

constexpr uint32_t kMsix = 0x50;
constexpr uint64_t kTable = 0x800;
constexpr uint64_t kServerAddress = MsixRoute::kServerAddress;

// The fake function with, after its MSI capability, MSI-X at 0x50: four entries at BAR 0 + 0x800,
// the PBA at + 0xC00. Bus mastering is on.
class MsixSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.Put32(FakePort::kMsiOffset, port_.Get32(FakePort::kMsiOffset) | kMsix << 8);
    port_.Put32(kMsix, 0x0003u << 16 | 0x11);
    port_.Put32(kMsix + 4, kTable);
    port_.Put32(kMsix + 8, 0xC00);
    ASSERT_EQ(session_.PowerOn(), kOk);
    Message version = VersionCommand();
    ASSERT_TRUE(session_.Handle(version));
    ASSERT_EQ(WriteConfig(0x04, 0x00100006), 0);
  }
  int ErrorOf(Message message) {
    std::optional<Reply> reply = session_.Handle(message);
    if (!reply) return -1;
    return (reply->header.flags & kFlagError) == 0 ? 0 : static_cast<int>(reply->header.error);
  }
  int WriteConfig(uint32_t offset, uint32_t value) {
    return ErrorOf(RegionCommand(kRegionWrite, kConfigRegion, offset, 4, &value));
  }
  int WriteBar0(uint64_t offset, uint32_t value) { return ErrorOf(RegionCommand(kRegionWrite, 0, offset, 4, &value)); }
  // SET_IRQS on the MSI-X index: an eventfd for each of count vectors from start (kept in efds_),
  // or with none, the vectors lose theirs.
  int SetEventfds(uint32_t start, uint32_t count, bool with_fds = true) {
    Message message = Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER,
                                                           kMsixIrqIndex, start, count});
    for (uint32_t v = start; with_fds && v < start + count; ++v) {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      message.fds.emplace_back(::dup(fd));
      // A vector past the table (a request the server must refuse) keeps no descriptor here.
      if (v >= std::size(efds_)) {
        ::close(fd);
        continue;
      }
      if (efds_[v] >= 0) ::close(efds_[v]);
      efds_[v] = fd;
    }
    return ErrorOf(std::move(message));
  }
  int Mask(uint32_t vector, bool masked) {
    const uint32_t action = masked ? VFIO_IRQ_SET_ACTION_MASK : VFIO_IRQ_SET_ACTION_UNMASK;
    return ErrorOf(Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_NONE | action, kMsixIrqIndex, vector, 1}));
  }
  // The count an eventfd holds, read down.
  uint64_t Taken(uint32_t vector) {
    uint64_t count = 0;
    return ::read(efds_[vector], &count, sizeof count) == sizeof count ? count : 0;
  }
  uint32_t Entry(uint32_t vector, uint32_t field) const {
    uint32_t value = 0;
    std::memcpy(&value, port_.bar0.data() + kTable + 16 * vector + field, 4);
    return value;
  }
  void TearDown() override {
    for (int fd : efds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  FakePort port_;
  DmaSpace dma_;
  MsiRouter msi_;
  Session session_{port_, dma_, msi_};
  int efds_[4] = {-1, -1, -1, -1};
};

TEST_F(MsixSessionTest, TheMsixIndexOffersAMaskableEventfdPerEntry) {
  vfio_irq_info request{};
  request.argsz = sizeof(request);
  request.index = kMsixIrqIndex;
  Message message = Command(kDeviceGetIrqInfo, request);
  std::optional<Reply> reply = session_.Handle(message);
  ASSERT_TRUE(reply);
  vfio_irq_info info;
  ASSERT_EQ(reply->payload.size(), sizeof(info));
  std::memcpy(&info, reply->payload.data(), sizeof(info));
  EXPECT_EQ(info.count, 4u);
  EXPECT_EQ(info.flags, uint32_t{VFIO_IRQ_INFO_EVENTFD | VFIO_IRQ_INFO_MASKABLE});
  EXPECT_EQ(SetEventfds(3, 2), EINVAL) << "past the table";
}

// QEMU's client keeps the guest's table and never writes the function's: the server gives each
// vector that gets an eventfd a message of its own, and a delivered message finds its vector by it.
TEST_F(MsixSessionTest, ForAClientThatKeepsTheTableTheServerProgramsEachVectorItsOwnMessage) {
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);  // the guest enables MSI-X
  ASSERT_EQ(SetEventfds(0, 1), 0);
  ASSERT_EQ(SetEventfds(2, 1), 0);
  for (const uint32_t v : {0u, 2u}) {
    EXPECT_EQ(Entry(v, 0), static_cast<uint32_t>(kServerAddress)) << v;
    EXPECT_EQ(Entry(v, 8), v) << v;
    EXPECT_EQ(Entry(v, 12), 0u) << v << ": unmasked";
  }
  EXPECT_EQ(Entry(1, 12), 1u) << "no eventfd: masked";
  EXPECT_EQ(msi_.Deliver(kServerAddress, 2), kOk);
  EXPECT_EQ(Taken(2), 1u);
  EXPECT_EQ(Taken(0), 0u);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 1), kInvalidArg) << "an unprogrammed entry";
  EXPECT_EQ(msi_.Deliver(0xFEE00000, 0x41), kInvalidArg) << "MSI's message while MSI-X is enabled";
  // The vector loses its eventfd: its entry is masked, so the function holds it pending.
  ASSERT_EQ(SetEventfds(2, 1, false), 0);
  EXPECT_EQ(Entry(2, 12), 1u);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 2), kInvalidArg);
  ASSERT_EQ(SetEventfds(2, 1), 0);
  EXPECT_EQ(Entry(2, 12), 0u);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 2), kOk);
  EXPECT_EQ(Taken(2), 1u);
  // The Function Mask the guest sets holds every vector.
  ASSERT_EQ(WriteConfig(kMsix, 0xC003u << 16 | 0x11), 0);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 0), kInvalidArg);
  EXPECT_EQ(msi_.counts().refused, 4u);
}

TEST_F(MsixSessionTest, AClientThatWritesTheTableOwnsIt) {
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);
  ASSERT_EQ(WriteBar0(kTable + 16 + 0, 0xFEE04000), 0);
  ASSERT_EQ(WriteBar0(kTable + 16 + 4, 0), 0);
  ASSERT_EQ(WriteBar0(kTable + 16 + 8, 0x77), 0);
  ASSERT_EQ(WriteBar0(kTable + 16 + 12, 0), 0);
  ASSERT_EQ(SetEventfds(1, 1), 0);
  EXPECT_EQ(Entry(1, 0), 0xFEE04000u) << "the server wrote nothing over it";
  EXPECT_EQ(Entry(1, 8), 0x77u);
  EXPECT_EQ(msi_.Deliver(0xFEE04000, 0x77), kOk);
  EXPECT_EQ(Taken(1), 1u);
  ASSERT_EQ(WriteBar0(kTable + 16 + 12, 1), 0);
  EXPECT_EQ(msi_.Deliver(0xFEE04000, 0x77), kInvalidArg) << "masked by the client's write";
}

TEST_F(MsixSessionTest, MaskAndUnmaskActionsMaskTheFunctionsEntry) {
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);
  ASSERT_EQ(SetEventfds(0, 1), 0);
  ASSERT_EQ(Mask(0, true), 0);
  EXPECT_EQ(Entry(0, 12), 1u);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 0), kInvalidArg);
  ASSERT_EQ(Mask(0, false), 0);
  EXPECT_EQ(Entry(0, 12), 0u);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 0), kOk);
  EXPECT_EQ(Mask(4, true), EINVAL);
  EXPECT_EQ(ErrorOf(Command(kDeviceSetIrqs, IrqSetPayload{20, VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_MASK,
                                                          kMsixIrqIndex, 0, 0})),
            EINVAL);
}

// A Function Level Reset the function answers by clearing its table, unseen by the server: the
// guest then initialises MSI-X again (Enable with the Function Mask set), and the server writes
// its entries whole again; an entry unmasked after its vector lost its eventfd is written whole too.
TEST_F(MsixSessionTest, AGuestInitialisingMsixAgainGetsTheEntriesWrittenWhole) {
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);
  ASSERT_EQ(SetEventfds(0, 2), 0);
  std::fill(port_.bar0.begin(), port_.bar0.end(), 0);
  ASSERT_EQ(WriteConfig(kMsix, 0xC003u << 16 | 0x11), 0);
  for (const uint32_t v : {0u, 1u}) {
    EXPECT_EQ(Entry(v, 0), static_cast<uint32_t>(kServerAddress)) << v;
    EXPECT_EQ(Entry(v, 8), v) << v;
    EXPECT_EQ(Entry(v, 12), 0u) << v;
  }
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 1), kOk);
  ASSERT_EQ(SetEventfds(1, 1, false), 0);
  std::fill(port_.bar0.begin(), port_.bar0.end(), 0);
  ASSERT_EQ(SetEventfds(1, 1), 0);
  EXPECT_EQ(Entry(1, 0), static_cast<uint32_t>(kServerAddress));
  EXPECT_EQ(Entry(1, 8), 1u);
}

// A reset power-cycles the function, whose table comes back masked and zero; the vectors keep
// their eventfds and get their server messages again.
TEST_F(MsixSessionTest, AResetKeepsTheEventfdsAndProgramsTheTableAgain) {
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);
  ASSERT_EQ(SetEventfds(0, 2), 0);
  std::fill(port_.bar0.begin(), port_.bar0.end(), 0);  // what the function's reset does to its table
  ASSERT_EQ(ErrorOf(Command(kDeviceReset)), 0);
  EXPECT_EQ(Entry(1, 0), static_cast<uint32_t>(kServerAddress));
  EXPECT_EQ(Entry(1, 8), 1u);
  ASSERT_EQ(WriteConfig(0x04, 0x00100006), 0);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 1), kInvalidArg) << "MSI-X is off after the reset";
  ASSERT_EQ(WriteConfig(kMsix, 0x8003u << 16 | 0x11), 0);
  EXPECT_EQ(msi_.Deliver(kServerAddress, 1), kOk);
  EXPECT_EQ(Taken(1), 1u);
}

}  // namespace
}  // namespace hdvsim::vfio_user::testing
