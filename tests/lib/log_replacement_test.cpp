// Replacing the log callback while other threads deliver lines to it: once
// LibOstrelRegisterLogFn has returned, the old callback runs nowhere and is never called again,
// also when the replacement is made from inside a callback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "logging/ostrel_logger.h"
#include "support/device_fixture.h"
#include "support/watchdog.h"

namespace libostrel::testing {
namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 10;

// What the old callback saw of the replacement.
struct OldCallbackWatch {
  std::atomic<bool> replaced{false};    // LibOstrelRegisterLogFn has returned
  std::atomic<int> calls{0};
  std::atomic<int> running{0};          // calls in progress
  std::atomic<int> called_after{0};     // calls that began after the return
  std::atomic<int> running_after{0};    // calls still in progress at their end after the return
};
OldCallbackWatch* g_watch = nullptr;

// A slow logger: each call stays in progress for a while, so that replacements meet calls.
void Linger() {
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
}

void SlowOldCallback(uint32_t, const wchar_t*) {
  OldCallbackWatch& watch = *g_watch;
  if (watch.replaced.load()) ++watch.called_after;
  ++watch.running;
  ++watch.calls;
  Linger();
  if (watch.replaced.load()) ++watch.running_after;
  --watch.running;
}

void NewCallback(uint32_t, const wchar_t*) {}

// Threads writing lines without pause until told to stop.
class Writers {
 public:
  Writers() {
    for (int i = 0; i < kWriters; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load()) Logger().Write(LibOstrelLogLevelError, L"[libostrel] line");
      });
    }
  }
  ~Writers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class LogReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelError);
  }
  void TearDown() override { ResetProcessState(); }
};

TEST_F(LogReplacementTest, OldCallbackRunsNowhereOnceRegisterLogFnReturns) {
  for (const LibOstrelLogFn replacement : {&NewCallback, LibOstrelLogFn{nullptr}}) {
    SCOPED_TRACE(replacement == nullptr ? "replaced by null" : "replaced by another callback");
    for (int round = 0; round < kRounds; ++round) {
      OldCallbackWatch watch;
      g_watch = &watch;
      LibOstrelRegisterLogFn(&SlowOldCallback);
      {
        Writers writers;
        while (watch.calls.load() < kWriters) std::this_thread::yield();
        LibOstrelRegisterLogFn(replacement);
        watch.replaced = true;
        EXPECT_EQ(watch.running.load(), 0) << "round " << round;
        Linger();  // room for a late call
      }
      EXPECT_EQ(watch.called_after.load(), 0) << "round " << round;
      EXPECT_EQ(watch.running_after.load(), 0) << "round " << round;
      LibOstrelRegisterLogFn(nullptr);
      if (HasFailure()) return;
    }
  }
}

// One of the old callback's calls replaces the callback: it does not wait for itself, and when
// it returns no other thread is still inside the old callback.
std::atomic<bool> g_replacing{false};
std::atomic<int> g_others_running_at_return{-1};

void ReplacingOldCallback(uint32_t, const wchar_t*) {
  OldCallbackWatch& watch = *g_watch;
  if (watch.replaced.load()) ++watch.called_after;
  ++watch.running;
  ++watch.calls;
  if (watch.calls.load() > kWriters && !g_replacing.exchange(true)) {
    LibOstrelRegisterLogFn(&NewCallback);
    g_others_running_at_return = watch.running.load() - 1;
    watch.replaced = true;
  } else {
    Linger();
    if (watch.replaced.load()) ++watch.running_after;
  }
  --watch.running;
}

TEST_F(LogReplacementTest, CallbackReplacingItselfWaitsForTheOthersOnly) {
  for (int round = 0; round < kRounds; ++round) {
    OldCallbackWatch watch;
    g_watch = &watch;
    g_replacing = false;
    g_others_running_at_return = -1;
    LibOstrelRegisterLogFn(&ReplacingOldCallback);
    RunOrFailOnDeadlock("a log callback replacing itself", [&] {
      Writers writers;
      while (!watch.replaced.load()) std::this_thread::yield();
    });
    EXPECT_EQ(g_others_running_at_return.load(), 0) << "round " << round;
    EXPECT_EQ(watch.called_after.load(), 0) << "round " << round;
    EXPECT_EQ(watch.running_after.load(), 0) << "round " << round;
    LibOstrelRegisterLogFn(nullptr);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace libostrel::testing
