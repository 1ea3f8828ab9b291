// Reading and writing vfio-user messages on a stream socket.
#include "vfio_user/channel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace hdvsim::vfio_user {

bool Channel::WaitReadable() {
  pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, stop_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (stop_ >= 0 && (watched[1].revents & POLLIN) != 0) return false;
    return true;  // readable, or hung up: recvmsg tells which
  }
}

Channel::Read Channel::ReadExactly(void* buffer, size_t length, std::vector<UniqueFd>* fds, bool* truncated) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    if (!WaitReadable()) return Read::kStopped;
    iovec piece{bytes + done, length - done};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msghdr header{};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(socket_, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Read::kClosed;
    if ((header.msg_flags & MSG_CTRUNC) != 0) *truncated = true;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
        UniqueFd owned(fd);
        if (fds != nullptr && fds->size() < kMaxFdsPerMessage) {
          fds->push_back(std::move(owned));
        } else {
          *truncated = true;
        }
      }
    }
    done += static_cast<size_t>(got);
  }
  return Read::kDone;
}

Channel::Read Channel::Discard(uint64_t length, bool* truncated) {
  uint8_t scratch[4096];
  while (length > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, sizeof(scratch)));
    if (Read read = ReadExactly(scratch, piece, nullptr, truncated); read != Read::kDone) return read;
    length -= piece;
  }
  return Read::kDone;
}

Channel::Receive Channel::Next(Message* out, uint32_t* error) {
  *out = Message{};
  *error = 0;
  bool truncated = false;
  switch (ReadExactly(&out->header, sizeof(Header), &out->fds, &truncated)) {
    case Read::kDone: break;
    case Read::kClosed: return Receive::kClosed;
    case Read::kStopped: return Receive::kStopped;
  }
  const uint32_t size = out->header.size;
  if (size < sizeof(Header) || size > kMaxMessageSize) {
    // Whatever follows a header this short cannot be framed; a long message is read to its end
    // so the stream stays in step.
    *error = size < sizeof(Header) ? EINVAL : E2BIG;
    if (size > kMaxMessageSize) {
      switch (Discard(size - sizeof(Header), &truncated)) {
        case Read::kDone: break;
        case Read::kClosed: return Receive::kClosed;
        case Read::kStopped: return Receive::kStopped;
      }
    }
    out->fds.clear();
    return Receive::kRejected;
  }
  out->payload.resize(size - sizeof(Header));
  switch (ReadExactly(out->payload.data(), out->payload.size(), &out->fds, &truncated)) {
    case Read::kDone: break;
    case Read::kClosed: return Receive::kClosed;
    case Read::kStopped: return Receive::kStopped;
  }
  if (truncated) {
    *error = EMSGSIZE;  // more descriptors than one message may carry
    out->fds.clear();
    return Receive::kRejected;
  }
  return Receive::kMessage;
}

bool Channel::Send(const Reply& reply) {
  Header header = reply.header;
  header.size = static_cast<uint32_t>(sizeof(Header) + reply.payload.size());
  iovec pieces[2] = {{&header, sizeof(header)},
                     {const_cast<uint8_t*>(reply.payload.data()), reply.payload.size()}};
  size_t total = sizeof(header) + reply.payload.size();
  size_t sent = 0;
  while (sent < total) {
    // Skip what has gone already.
    iovec rest[2];
    int count = 0;
    size_t skip = sent;
    for (const iovec& piece : pieces) {
      if (skip >= piece.iov_len) {
        skip -= piece.iov_len;
        continue;
      }
      rest[count++] = {static_cast<uint8_t*>(piece.iov_base) + skip, piece.iov_len - skip};
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = rest;
    message.msg_iovlen = static_cast<size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    const size_t fd_count = std::min<size_t>(reply.fds.size(), kMaxFdsPerMessage);
    if (sent == 0 && fd_count != 0) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
      cmsghdr* item = CMSG_FIRSTHDR(&message);
      item->cmsg_level = SOL_SOCKET;
      item->cmsg_type = SCM_RIGHTS;
      item->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
      for (size_t i = 0; i < fd_count; ++i) {
        const int fd = reply.fds[i].get();
        std::memcpy(CMSG_DATA(item) + i * sizeof(int), &fd, sizeof(int));
      }
    }
    const ssize_t put = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace hdvsim::vfio_user
