// Fuzzes the vfio-user server's framing and dispatch: the input is a stream of messages sent
// on a socket (each DMA map carries a small memory file, each SET_IRQS an eventfd, when its
// error field asks for one), read back by the server's channel and handled by a session over
// a fake device; then the device side copies, maps and interrupts at addresses the input chose.
// Nothing may crash, hang or read past a buffer, and every reply must fit what was asked.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client.h"
#include "fake_port.h"
#include "vfio_user/channel.h"
#include "vfio_user/session.h"

using namespace hdvsim::vfio_user;

namespace {

// A descriptor a real client would send with this message, or -1.
int DescriptorFor(const Header& header) {
  if ((header.error & 1) == 0) return -1;
  if (header.command == kDmaMap) {
    const int fd = ::memfd_create("fuzz-dma", MFD_CLOEXEC);
    if (fd >= 0 && ::ftruncate(fd, 0x4000) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (header.command == kDeviceSetIrqs) return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 48 * 1024) return 0;  // the whole stream must fit in the socket's buffer
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const UniqueFd client(pair[0]), server(pair[1]);
  const int buffer = 256 * 1024;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));

  // Cut the input where its headers say the messages end, so descriptors ride on their message.
  size_t at = 0;
  while (at < size) {
    Header header{};
    const size_t left = size - at;
    std::memcpy(&header, data + at, left < sizeof(header) ? left : sizeof(header));
    size_t length = header.size < sizeof(Header) ? sizeof(Header) : header.size;
    if (length > left) length = left;
    const int fd = left >= sizeof(Header) ? DescriptorFor(header) : -1;
    std::vector<int> fds;
    if (fd >= 0) fds.push_back(fd);
    hdvsim::vfio_user::testing::SendWithFds(client.get(), data + at, length, fds, MSG_DONTWAIT);
    if (fd >= 0) ::close(fd);
    at += length;
  }
  ::shutdown(client.get(), SHUT_WR);

  hdvsim::vfio_user::testing::FakePort port;
  DmaSpace dma;
  MsiRouter msi;
  Session session(port, dma, msi);
  session.PowerOn();
  Channel channel(server.get(), -1);
  for (;;) {
    Message message;
    uint32_t error = 0;
    std::optional<Reply> reply;
    const Channel::Receive received = channel.Next(&message, &error);
    if (received == Channel::Receive::kMessage) {
      reply = session.Handle(message);
    } else if (received == Channel::Receive::kRejected) {
      reply = session.Reject(message.header, error);
    } else {
      break;
    }
    if (!reply) continue;
    if (reply->header.id != message.header.id) std::abort();
    if ((reply->header.flags & kFlagError) != 0 && !reply->payload.empty()) std::abort();
    if (sizeof(Header) + reply->payload.size() > kMaxMessageSize) std::abort();
  }

  // The device's side, at addresses taken from the end of the input.
  uint64_t address = 0;
  uint32_t length = 0;
  if (size >= 12) {
    std::memcpy(&address, data + size - 12, 8);
    std::memcpy(&length, data + size - 4, 4);
    length %= 0x5000;
  }
  std::vector<uint8_t> scratch(length);
  dma.Write(address, length, scratch.data());
  dma.Read(address, length, scratch.data());
  void* aperture = nullptr;
  if (dma.CreateAperture(address, length, false, &aperture) >= 0) {
    std::memset(aperture, 0x5A, length);
    dma.DestroyAperture(aperture);
  }
  msi.Deliver(address, length);
  session.PowerOff();
  return 0;
}
