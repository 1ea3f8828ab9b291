// Signalling a client's eventfd: what Signal adds to the counter, which files it takes, and a
// client that fills its counter and keeps taking non-blocking mode off, so that a write can
// reach the kernel in blocking mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vfio_user/eventfd_signaller.h"
#include "vfio_user/unique_fd.h"

namespace hdvsim::vfio_user {
namespace {

constexpr uint64_t kFull = 0xFFFFFFFFFFFFFFFEull;  // the counter's largest value

uint64_t ReadCount(int fd) {
  uint64_t count = 0;
  return ::read(fd, &count, sizeof(count)) == sizeof(count) ? count : 0;
}

TEST(EventfdSignallerTest, EachSignalAddsOneAndAFullCounterStaysFull) {
  EventfdSignaller signaller;
  UniqueFd eventfd(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(EventfdSignaller::Accept(eventfd.get()));
  EXPECT_NE(::fcntl(eventfd.get(), F_GETFL) & O_NONBLOCK, 0) << "taken in non-blocking mode";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(signaller.Signal(eventfd.get()));
  EXPECT_EQ(ReadCount(eventfd.get()), 3u);

  ASSERT_EQ(::write(eventfd.get(), &kFull, sizeof(kFull)), 8);
  EXPECT_TRUE(signaller.Signal(eventfd.get())) << "the interrupt is pending already";
  EXPECT_EQ(ReadCount(eventfd.get()), kFull);
}

TEST(EventfdSignallerTest, OnlyEventfdsAreTaken) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  EXPECT_FALSE(EventfdSignaller::Accept(write_end.get()));
  EXPECT_FALSE(EventfdSignaller::Accept(-1));
}

// The client fills the counter and takes non-blocking mode off as fast as it can, so that some
// writes reach the kernel in blocking mode, between the signaller's fcntl and its write, and wait
// for a reader the client never becomes. Each must still come back with the interrupt pending; a
// counter found with room again shows that the watchdog let a write through, and is filled again.
TEST(EventfdSignallerTest, AWriteTheClientMakesWaitComesBackWithTheInterruptPending) {
  EventfdSignaller signaller(std::chrono::milliseconds(1));
  UniqueFd eventfd(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(EventfdSignaller::Accept(eventfd.get()));
  ASSERT_EQ(::write(eventfd.get(), &kFull, sizeof(kFull)), 8);
  std::atomic<bool> started{false}, done{false};
  std::thread client([&] {
    while (!done.load(std::memory_order_relaxed)) {
      (void)::fcntl(eventfd.get(), F_SETFL, 0);
      started.store(true, std::memory_order_relaxed);
    }
  });
  while (!started.load(std::memory_order_relaxed)) std::this_thread::yield();
  int released = 0;
  for (int i = 0; i < 100000 && released < 3; ++i) {
    ASSERT_TRUE(signaller.Signal(eventfd.get()));
    pollfd writable{eventfd.get(), POLLOUT, 0};
    if (::poll(&writable, 1, 0) == 0) continue;  // still full
    ++released;
    uint64_t count = 0;
    iovec into{&count, sizeof(count)};
    ASSERT_EQ(::preadv2(eventfd.get(), &into, 1, -1, RWF_NOWAIT), 8) << "the interrupt is pending";
    ASSERT_EQ(::write(eventfd.get(), &kFull, sizeof(kFull)), 8);
  }
  done = true;
  client.join();
  if (released == 0) GTEST_SKIP() << "the client never caught a write in blocking mode";
}

}  // namespace
}  // namespace hdvsim::vfio_user
