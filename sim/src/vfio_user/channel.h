// The socket side of a connection: reads whole messages with the descriptors that come with
// them, discards what is too large to keep, and sends replies. Every wait also watches a stop
// descriptor, so a server that is shutting down is never stuck in a read.
#pragma once

#include <cstdint>

#include "vfio_user/message.h"

namespace hdvsim::vfio_user {

class Channel {
 public:
  enum class Receive {
    kMessage,    // a whole message is in *out
    kRejected,   // a header arrived but its message cannot be taken: only out->header is valid,
                 // the rest of the message was read and dropped, *error says why
    kClosed,     // the peer closed the connection (possibly in the middle of a message)
    kStopped,    // the stop descriptor became readable
  };

  // Neither descriptor is owned.
  Channel(int socket, int stop) noexcept : socket_(socket), stop_(stop) {}

  Receive Next(Message* out, uint32_t* error);
  // Sends the reply whole, its descriptors with its first bytes; false if the connection is gone.
  bool Send(const Reply& reply);

 private:
  enum class Read { kDone, kClosed, kStopped };
  // Reads exactly length bytes; descriptors that arrive are appended to fds (or closed when
  // fds is null); *truncated is set when the kernel had to drop some.
  Read ReadExactly(void* buffer, size_t length, std::vector<UniqueFd>* fds, bool* truncated);
  Read Discard(uint64_t length, bool* truncated);
  bool WaitReadable();

  int socket_;
  int stop_;
};

}  // namespace hdvsim::vfio_user
