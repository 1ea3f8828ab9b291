// How long a stress or soak run goes: counts and a time limit from the environment, with defaults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace libostrel::testing {

// An unsigned value of the environment variable, or fallback when it is unset or not a number.
inline uint64_t EnvCount(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' ? value : fallback;
}

// The counts when the environment names none: short ones for the builds that run many times
// slower (sanitized, or emulated under Wine), which the build marks.
#ifdef LIBOSTREL_STRESS_SHORT
inline constexpr uint64_t kDefaultStressOperations = 4000;
inline constexpr uint64_t kDefaultSoakCycles = 1000;
#else
inline constexpr uint64_t kDefaultStressOperations = 20000;
inline constexpr uint64_t kDefaultSoakCycles = 10000;
#endif

// Operations per stress thread, and seconds after which every stress thread stops anyway.
inline uint64_t StressOperationsPerThread() {
  return EnvCount("LIBOSTREL_STRESS_OPERATIONS", kDefaultStressOperations);
}
inline uint64_t StressSeconds() { return EnvCount("LIBOSTREL_STRESS_SECONDS", 20); }
// Create/register/map/delete cycles of the soak.
inline uint64_t SoakCycles() { return EnvCount("LIBOSTREL_SOAK_CYCLES", kDefaultSoakCycles); }

// A loop bound: a count, and a deadline looked at every 64 rounds so the clock stays cheap.
class Budget {
 public:
  Budget(uint64_t operations, std::chrono::steady_clock::duration limit)
      : operations_(operations), deadline_(std::chrono::steady_clock::now() + limit) {}
  bool More(uint64_t done) const {
    if (done >= operations_) return false;
    return done % 64 != 0 || std::chrono::steady_clock::now() < deadline_;
  }

 private:
  uint64_t operations_;
  std::chrono::steady_clock::time_point deadline_;
};

// A start line for a fixed number of threads: each arrives and waits until all have. It spins
// rather than use std::latch, whose wait can miss its wake-up with mingw-w64's C++ runtime (the
// atomic wait it rests on has no futex there) and then hangs the test.
class StartLine {
 public:
  explicit StartLine(int threads) : remaining_(threads) {}
  void ArriveAndWait() {
    remaining_.fetch_sub(1);
    while (remaining_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> remaining_;
};

// xorshift64*: a fast, seedable sequence per thread.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

 private:
  uint64_t state_;
};

}  // namespace libostrel::testing
