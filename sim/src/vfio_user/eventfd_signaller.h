// Signals a vfio-user client's interrupt eventfds, never leaving the caller waiting for good.
//
// A passed descriptor shares its open file, and so its non-blocking mode, with the client. The
// signaller puts that mode back before each write, but the client can take it off again in
// between, and a write into a counter the client filled then waits for a reader that may never
// come. A watchdog thread that finds the same write still in flight after a full period, with the
// counter full, reads it down, which lets the write through, and the write is made once more in
// case the count read held it: the interrupt stays pending, and all the client loses is the count
// it piled up (unless it fills the counter again at once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace hdvsim::vfio_user {

class EventfdSignaller {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{50};

  explicit EventfdSignaller(std::chrono::milliseconds period = kDefaultPeriod) noexcept : period_(period) {}
  EventfdSignaller(const EventfdSignaller&) = delete;
  EventfdSignaller& operator=(const EventfdSignaller&) = delete;
  ~EventfdSignaller() = default;  // the watchdog is asked to stop and joined

  // Whether fd is an eventfd, which it leaves in non-blocking mode: the only files Signal takes.
  // Anything else (a pipe, a socket, a file) could raise SIGPIPE or fill up under a write.
  static bool Accept(int fd) noexcept;

  // Adds one to the counter; a full counter means the interrupt is pending already, which counts
  // as signalled. One call at a time, with fd kept open until it returns. The first call starts
  // the watchdog.
  bool Signal(int fd) noexcept;

 private:
  void StartWatchdogLocked() noexcept;
  void Watch(std::stop_token stop);

  const std::chrono::milliseconds period_;
  std::mutex mutex_;  // guards the three members below, and keeps a waiting write's fd open
  int writing_fd_ = -1;
  uint64_t writes_ = 0;     // numbers each write, so the watchdog tells a new one from one still waiting
  bool made_room_ = false;  // the watchdog read the counter down during the write in flight
  std::condition_variable_any tick_;
  std::jthread watchdog_;  // last: stopped and joined before the members it reads go
};

}  // namespace hdvsim::vfio_user
