// Fuzzes the vfio-user server's framing and dispatch: the input is a stream of messages sent
// on a socket, read back by the server's channel and handled by a session over a fake device,
// which holds an aperture from the first message whose maps allow it and writes through it
// after every later one (whatever the client unmapped); then the device side copies and
// interrupts at addresses the input chose. A message's
// error field picks the descriptor a client sends with it: the right kind (a sealed memory
// file, an eventfd), a memory file the client cuts short once it is sent, a pipe whose reader
// is gone, or an eventfd whose counter is full; an odd last byte makes the client hang up
// before the server answers. Nothing may crash, hang or read past a buffer, and every reply
// must fit what was asked.
#include <fcntl.h>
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
#include "pci/pci_config_layout.h"
#include "vfio_user/channel.h"
#include "vfio_user/session.h"

using namespace hdvsim::vfio_user;

namespace {

constexpr uint64_t kFileSize = 0x4000;
constexpr uint64_t kMsiAddress = 0xFEE00000;
constexpr uint32_t kMsiCapability = hdvsim::vfio_user::testing::FakePort::kMsiOffset;

enum class Kind { kRight, kShrinking, kPipeWithoutReader, kFullEventfd };

UniqueFd FullEventfd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC));  // blocking, as a careless or hostile client leaves it
  const uint64_t full = 0xFFFFFFFFFFFFFFFEull;
  if (fd && ::write(fd.get(), &full, sizeof(full)) != sizeof(full)) fd.reset();
  return fd;
}

UniqueFd PipeWithoutReader() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  ::close(ends[0]);
  return UniqueFd(ends[1]);
}

// The descriptor a client sends with this message, if any; a file to be cut short later is
// also kept in *shrinking.
UniqueFd DescriptorFor(const Header& header, std::vector<UniqueFd>* shrinking) {
  if ((header.error & 1) == 0 || (header.command != kDmaMap && header.command != kDeviceSetIrqs)) return UniqueFd();
  switch (static_cast<Kind>((header.error >> 1) & 3)) {
    case Kind::kRight:
      if (header.command == kDmaMap) return hdvsim::vfio_user::testing::MemoryFile(kFileSize);
      return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    case Kind::kShrinking: {
      UniqueFd file = hdvsim::vfio_user::testing::MemoryFile(kFileSize, /*sealed=*/false);
      if (file) shrinking->emplace_back(::dup(file.get()));
      return file;
    }
    case Kind::kPipeWithoutReader: return PipeWithoutReader();
    case Kind::kFullEventfd: return FullEventfd();
  }
  return UniqueFd();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 48 * 1024) return 0;  // the whole stream must fit in the socket's buffer
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  UniqueFd client(pair[0]);
  const UniqueFd server(pair[1]);
  const int buffer = 256 * 1024;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));

  // Cut the input where its headers say the messages end, so descriptors ride on their message.
  std::vector<UniqueFd> shrinking;
  size_t at = 0;
  while (at < size) {
    Header header{};
    const size_t left = size - at;
    std::memcpy(&header, data + at, left < sizeof(header) ? left : sizeof(header));
    size_t length = header.size < sizeof(Header) ? sizeof(Header) : header.size;
    if (length > left) length = left;
    const UniqueFd fd = left >= sizeof(Header) ? DescriptorFor(header, &shrinking) : UniqueFd();
    std::vector<int> fds;
    if (fd) fds.push_back(fd.get());
    hdvsim::vfio_user::testing::SendWithFds(client.get(), data + at, length, fds, MSG_DONTWAIT);
    at += length;
  }
  // What was sent stays readable after a hang-up; only the replies find no one.
  const bool hung_up = size > 0 && (data[size - 1] & 1) != 0;
  if (hung_up) {
    client.reset();
  } else {
    ::shutdown(client.get(), SHUT_WR);
  }

  // BAR 2 holds a section-backed range, so region information may answer its sparse mmap area.
  const UniqueFd section = hdvsim::vfio_user::testing::MemoryFile(0x8000);
  hdvsim::vfio_user::testing::FakePort port;
  port.section_file = section.get();
  port.section_bar_offset = 0x4000;
  port.section_length = 0x8000;
  DmaSpace dma;
  MsiRouter msi;
  Session session(port, dma, msi);
  session.PowerOn();
  Channel channel(server.get(), -1);
  // The device's side, at addresses taken from the end of the input: an aperture taken as soon
  // as the client's maps allow and touched after every message, whatever the client unmapped.
  uint64_t address = 0;
  uint32_t length = 0;
  if (size >= 12) {
    std::memcpy(&address, data + size - 12, 8);
    std::memcpy(&length, data + size - 4, 4);
    length %= 0x5000;
  }
  void* held = nullptr;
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
    if (held == nullptr && dma.CreateAperture(address, length, false, &held) < 0) held = nullptr;
    if (held != nullptr) std::memset(held, static_cast<int>(message.header.id), length);
    if (!reply) continue;
    if (reply->header.id != message.header.id) std::abort();
    if ((reply->header.flags & kFlagError) != 0 && !reply->payload.empty()) std::abort();
    if (sizeof(Header) + reply->payload.size() > kMaxMessageSize) std::abort();
    if (message.header.command == kDeviceGetRegionInfo && (reply->header.flags & kFlagError) == 0) {
      // Within the room the client gave, and the file only with the whole capability.
      const auto asked = message.Read<uint32_t>();
      if (!asked || reply->payload.size() > *asked) std::abort();
      if (!reply->fds.empty() && reply->payload.size() <= sizeof(vfio_region_info)) std::abort();
    }
    if (hung_up && channel.Send(*reply)) std::abort();  // no one to take it, and no SIGPIPE either
  }
  for (const UniqueFd& file : shrinking) {
    if (::ftruncate(file.get(), 0) != 0) std::abort();
  }

  std::vector<uint8_t> scratch(length);
  dma.Write(address, length, scratch.data());
  dma.Read(address, length, scratch.data());
  if (held != nullptr) {
    std::memset(held, 0x5A, length);
    dma.DestroyAperture(held);
  }
  msi.Deliver(address, length);
  // And an interrupt the guest did allow, to every eventfd the client managed to assign.
  const uint16_t msi_data = static_cast<uint16_t>(length);
  msi.ObserveConfigWrite(hdvsim::pci::kCommandStatus, hdvsim::pci::kCommandBusMaster);
  msi.ObserveConfigWrite(kMsiCapability + hdvsim::pci::kMsiAddressLow, static_cast<uint32_t>(kMsiAddress));
  msi.ObserveConfigWrite(kMsiCapability + hdvsim::pci::kMsiAddressHigh, 0);
  msi.ObserveConfigWrite(kMsiCapability + hdvsim::pci::kMsiData64, msi_data);
  msi.ObserveConfigWrite(kMsiCapability, uint32_t{hdvsim::pci::kMsiControlEnable | hdvsim::pci::kMsiControl64Bit} << 16);
  msi.Deliver(kMsiAddress, msi_data);
  msi.Trigger(0, msi.capability().vectors, nullptr);
  session.PowerOff();
  return 0;
}
