// Timing a sweep of 32-bit accesses with the monotonic clock.
#include "access_timing.h"

#include <time.h>

namespace real_guest {
namespace {

uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

double NanosecondsPerAccess(volatile uint8_t* base, uint64_t span, uint64_t accesses, bool store) {
  auto* words = reinterpret_cast<volatile uint32_t*>(base);
  const uint64_t count = span / 4;
  if (count == 0 || accesses == 0) return 0;
  uint32_t sink = 0;
  const uint64_t start = Now();
  for (uint64_t i = 0, at = 0; i < accesses; ++i, at = at + 1 == count ? 0 : at + 1) {
    if (store) {
      words[at] = static_cast<uint32_t>(i);
    } else {
      sink += words[at];
    }
  }
  const uint64_t elapsed = Now() - start;
  asm volatile("" : : "r"(sink));  // the loads are used
  return static_cast<double>(elapsed) / static_cast<double>(accesses);
}

}  // namespace real_guest
