// A watchdog for scenarios that deadlock when the library is wrong, and a two-thread meeting
// point that makes the interleaving of such a scenario certain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace libostrel::testing {

// Far beyond what any of these scenarios needs on a loaded machine, under a sanitizer or Wine.
inline constexpr std::chrono::seconds kDeadlockLimit{60};

// Runs the scenario on a thread of its own. If it has not returned within the limit, its
// threads are stuck on each other: the program ends at once with a failure, since they can
// neither be joined nor left behind.
inline void RunOrFailOnDeadlock(const char* scenario_name, const std::function<void()>& scenario) {
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  std::thread runner([&] {
    scenario();
    std::lock_guard lock(mutex);
    finished = true;
    finished_signal.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    if (!finished_signal.wait_for(lock, kDeadlockLimit, [&] { return finished; })) {
      std::fprintf(stderr, "FAILED: %s did not finish within %lld s: its threads are deadlocked\n", scenario_name,
                   static_cast<long long>(kDeadlockLimit.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  runner.join();
}

// Two threads each call Arrive and wait for the other, so each knows where the other stands.
// The wait is bounded: a thread whose partner never comes goes on after the limit, and the
// scenario's own checks (or the watchdog) then report what went wrong.
class Meeting {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_arrived_.notify_all();
    all_arrived_.wait_for(lock, kDeadlockLimit, [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  int arrived_ = 0;
};

}  // namespace libostrel::testing
