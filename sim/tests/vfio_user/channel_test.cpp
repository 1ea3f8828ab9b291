// Framing on the socket: whole messages with their descriptors, and what the channel does
// with a header it cannot take (too short, too large, too many descriptors) or a message cut
// off by the peer: it never loses step with the stream.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "client.h"
#include "vfio_user/channel.h"

namespace hdvsim::vfio_user::testing {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_.reset(pair[0]);
    server_.reset(pair[1]);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
  }
  void Put(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
    ASSERT_EQ(SendWithFds(client_.get(), bytes.data(), bytes.size(), fds), static_cast<ssize_t>(bytes.size()));
  }
  Channel::Receive Next(Message* message, uint32_t* error) {
    Channel channel(server_.get(), stop_.get());
    return channel.Next(message, error);
  }

  UniqueFd client_, server_, stop_;
};

TEST_F(ChannelTest, AMessageArrivesWholeWithItsDescriptors) {
  const uint32_t argsz = 16;
  UniqueFd a(::eventfd(0, EFD_CLOEXEC)), b(::eventfd(0, EFD_CLOEXEC));
  Put(Bytes(Command(kDeviceSetIrqs, argsz)), {a.get(), b.get()});
  Message message;
  uint32_t error = 0;
  ASSERT_EQ(Next(&message, &error), Channel::Receive::kMessage);
  EXPECT_EQ(message.header.command, kDeviceSetIrqs);
  EXPECT_EQ(message.payload.size(), 4u);
  EXPECT_EQ(message.fds.size(), 2u);
}

TEST_F(ChannelTest, HeadersThatCannotBeTakenAreRejectedAndTheNextMessageStillArrives) {
  Message oversized = Command(kRegionWrite);
  oversized.header.size = kMaxMessageSize + 4096;
  std::vector<uint8_t> bytes = Bytes(oversized);
  bytes.resize(oversized.header.size, 0x5A);  // its body is sent in full and must be skipped
  Message short_header = Command(kRegionRead);
  short_header.header.size = 8;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t error;
  } cases[] = {
      {"larger than any message may be", bytes, static_cast<uint32_t>(E2BIG)},
      {"smaller than its own header", Bytes(short_header), static_cast<uint32_t>(EINVAL)},
  };
  for (const auto& c : cases) {
    std::thread writer([&] { Put(c.bytes); Put(Bytes(Command(kDeviceReset))); });
    Message message;
    uint32_t error = 0;
    EXPECT_EQ(Next(&message, &error), Channel::Receive::kRejected) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(message.header.id, 7) << "the header is kept for the error reply";
    ASSERT_EQ(Next(&message, &error), Channel::Receive::kMessage) << c.what;
    EXPECT_EQ(message.header.command, kDeviceReset) << c.what;
    writer.join();
  }
}

TEST_F(ChannelTest, MoreDescriptorsThanAMessageMayCarryRejectItAndCloseThemAll) {
  std::vector<UniqueFd> owned;
  std::vector<int> fds;
  for (uint32_t i = 0; i < kMaxFdsPerMessage + 4; ++i) {
    owned.emplace_back(::eventfd(0, EFD_CLOEXEC));
    fds.push_back(owned.back().get());
  }
  Put(Bytes(Command(kDeviceSetIrqs, uint32_t{20})), fds);
  Message message;
  uint32_t error = 0;
  EXPECT_EQ(Next(&message, &error), Channel::Receive::kRejected);
  EXPECT_EQ(error, static_cast<uint32_t>(EMSGSIZE));
  EXPECT_TRUE(message.fds.empty());
}

TEST_F(ChannelTest, AMessageCutOffByThePeerEndsTheConnection) {
  std::vector<uint8_t> bytes = Bytes(RegionCommand(kRegionRead, 0, 0, 4));
  bytes.resize(bytes.size() - 3);
  Put(bytes);
  client_.reset();
  Message message;
  uint32_t error = 0;
  EXPECT_EQ(Next(&message, &error), Channel::Receive::kClosed);
}

TEST_F(ChannelTest, AStopWakesAReaderWaitingForTheClient) {
  std::thread stopper([&] {
    const uint64_t one = 1;
    ASSERT_EQ(::write(stop_.get(), &one, sizeof(one)), 8);
  });
  Message message;
  uint32_t error = 0;
  EXPECT_EQ(Next(&message, &error), Channel::Receive::kStopped);
  stopper.join();
}

TEST_F(ChannelTest, AReplyGoesOutWithItsSize) {
  Reply reply = ReplyTo(Command(kRegionRead).header);
  reply.Append(uint64_t{0x1122334455667788});
  Channel channel(server_.get(), stop_.get());
  ASSERT_TRUE(channel.Send(reply));
  uint8_t bytes[24];
  ASSERT_EQ(::recv(client_.get(), bytes, sizeof(bytes), MSG_WAITALL), 24);
  Header header;
  std::memcpy(&header, bytes, sizeof(header));
  EXPECT_EQ(header.size, 24u);
  EXPECT_EQ(header.flags, kFlagTypeReply);
  EXPECT_EQ(header.id, 7);
}

}  // namespace
}  // namespace hdvsim::vfio_user::testing
