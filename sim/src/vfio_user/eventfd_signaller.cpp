// Non-blocking eventfd signalling, with a watchdog for the write a client made wait.
#include "vfio_user/eventfd_signaller.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <system_error>

namespace hdvsim::vfio_user {
namespace {

// An eventfd is an anonymous inode that names itself so.
bool IsEventfd(int fd) noexcept {
  char link[32];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  constexpr std::string_view kEventfd = "anon_inode:[eventfd]";
  char target[kEventfd.size() + 1];
  const ssize_t length = ::readlink(link, target, sizeof(target));
  return length == static_cast<ssize_t>(kEventfd.size()) && std::string_view(target, kEventfd.size()) == kEventfd;
}

bool MakeNonBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// Makes room for a write of one in a full counter, reading it down without waiting whatever
// mode the client left the file in: a RWF_NOWAIT read never sleeps. (A semaphore-mode eventfd
// only goes down by one, which is room enough.) A counter with room is left alone: the write is
// only slow. True when it read.
bool MakeRoom(int fd) noexcept {
  pollfd writable{fd, POLLOUT, 0};
  if (::poll(&writable, 1, 0) != 0 && (writable.revents & POLLOUT) != 0) return false;
  uint64_t count = 0;
  iovec into{&count, sizeof(count)};
  return ::preadv2(fd, &into, 1, -1, RWF_NOWAIT) == static_cast<ssize_t>(sizeof(count));
}

bool WriteOne(int fd) noexcept {
  const uint64_t one = 1;
  return MakeNonBlocking(fd) && (::write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN);
}

}  // namespace

bool EventfdSignaller::Accept(int fd) noexcept { return IsEventfd(fd) && MakeNonBlocking(fd); }

bool EventfdSignaller::Signal(int fd) noexcept {
  bool signalled = false;
  // The watchdog cannot tell a write that waits from one that has just finished: the count it
  // read may hold this write's one, or the full count that made it a no-op. So a write it made
  // room for is made once more, into a counter that now has room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      StartWatchdogLocked();
      writing_fd_ = fd;
      ++writes_;
      made_room_ = false;
    }
    signalled = WriteOne(fd);
    std::lock_guard lock(mutex_);
    writing_fd_ = -1;
    if (!made_room_) break;
  }
  return signalled;
}

void EventfdSignaller::StartWatchdogLocked() noexcept {
  if (watchdog_.joinable()) return;
  try {
    watchdog_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  } catch (const std::system_error&) {
    // No thread to be had: signalling still works, only a write the client made wait is not
    // released. The next signal tries again.
  }
}

void EventfdSignaller::Watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  uint64_t waiting = 0;  // the write in flight at the last look (0: none)
  while (!tick_.wait_for(lock, stop, period_, [&stop] { return stop.stop_requested(); })) {
    // The writer cannot get past its second lock while this holds the mutex, so the fd is
    // still open.
    if (writing_fd_ >= 0 && writes_ == waiting && MakeRoom(writing_fd_)) made_room_ = true;
    waiting = writing_fd_ >= 0 ? writes_ : 0;
  }
}

}  // namespace hdvsim::vfio_user
