// Builds vfio-user messages the way a client sends them, for the tests and the fuzzer.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vfio_user/message.h"

namespace hdvsim::vfio_user::testing {

// A memory file of the given size as QEMU's memfd backend makes guest RAM: sealed so that it
// can neither shrink nor grow, nor take other seals. sealed=false leaves it open to change.
inline UniqueFd MemoryFile(uint64_t size, bool sealed = true) {
  UniqueFd fd(::memfd_create("guest-ram", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fd.reset();
  if (fd && sealed && ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) fd.reset();
  return fd;
}

inline Message RawCommand(uint16_t command, const void* payload, size_t length, uint32_t flags = 0,
                          uint16_t id = 7) {
  Message message;
  message.header.id = id;
  message.header.command = command;
  message.header.size = static_cast<uint32_t>(sizeof(Header) + length);
  message.header.flags = flags;
  if (length != 0) {
    message.payload.resize(length);
    std::memcpy(message.payload.data(), payload, length);
  }
  return message;
}

inline Message Command(uint16_t command) { return RawCommand(command, nullptr, 0); }

template <typename Fixed>
Message Command(uint16_t command, const Fixed& payload, uint32_t flags = 0) {
  return RawCommand(command, &payload, sizeof(payload), flags);
}

inline Message VersionCommand() {
  static const char kJson[] = "{\"capabilities\":{\"max_msg_fds\":16,\"pgsizes\":4096}}";
  std::vector<uint8_t> payload(4 + sizeof(kJson), 0);
  std::memcpy(payload.data() + 4, kJson, sizeof(kJson));
  return RawCommand(kVersion, payload.data(), payload.size());
}

// A region access with data (writes) or without (reads).
inline Message RegionCommand(uint16_t command, uint32_t region, uint64_t offset, uint32_t count,
                             const void* data = nullptr, uint32_t flags = 0) {
  std::vector<uint8_t> payload(sizeof(RegionAccessPayload));
  const RegionAccessPayload access{offset, region, count};
  std::memcpy(payload.data(), &access, sizeof(access));
  if (data != nullptr) payload.insert(payload.end(), static_cast<const uint8_t*>(data),
                                      static_cast<const uint8_t*>(data) + count);
  return RawCommand(command, payload.data(), payload.size(), flags);
}

// The serialised bytes of a message, as they go on the wire.
inline std::vector<uint8_t> Bytes(const Message& message) {
  std::vector<uint8_t> bytes(sizeof(Header));
  std::memcpy(bytes.data(), &message.header, sizeof(Header));
  bytes.insert(bytes.end(), message.payload.begin(), message.payload.end());
  return bytes;
}

// Sends bytes with descriptors attached (SCM_RIGHTS), as a client does; answers sendmsg's result.
inline ssize_t SendWithFds(int socket, const void* data, size_t length, const std::vector<int>& fds, int flags = 0) {
  iovec piece{const_cast<void*>(data), length};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(item), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
}

}  // namespace hdvsim::vfio_user::testing
