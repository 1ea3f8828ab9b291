// One vfio-user message as received (header, payload, descriptors) and a reply to send, with
// bounds-checked access to the payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "vfio_user/unique_fd.h"
#include "vfio_user/wire.h"

namespace hdvsim::vfio_user {

struct Message {
  Header header{};
  std::vector<uint8_t> payload;  // header.size - 16 bytes
  std::vector<UniqueFd> fds;     // passed with the message, in order

  bool wants_reply() const noexcept { return (header.flags & kFlagNoReply) == 0; }

  // The fixed structure at the start of the payload, or nothing if the payload is shorter.
  template <typename Fixed>
  std::optional<Fixed> Read(size_t at = 0) const {
    if (at > payload.size() || payload.size() - at < sizeof(Fixed)) return std::nullopt;
    Fixed value;
    std::memcpy(&value, payload.data() + at, sizeof(Fixed));
    return value;
  }
};

struct Reply {
  Header header{};
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;  // sent with the reply, and closed here once sent

  void Append(const void* data, size_t length) {
    const size_t at = payload.size();
    payload.resize(at + length);
    if (length != 0) std::memcpy(payload.data() + at, data, length);
  }
  template <typename Fixed>
  void Append(const Fixed& value) {
    Append(&value, sizeof(Fixed));
  }
};

// A reply to request carrying its id and command; error 0 is a success.
inline Reply ReplyTo(const Header& request, uint32_t error = 0) {
  Reply reply;
  reply.header.id = request.id;
  reply.header.command = request.command;
  reply.header.flags = kFlagTypeReply | (error != 0 ? kFlagError : 0);
  reply.header.error = error;
  return reply;
}

}  // namespace hdvsim::vfio_user
