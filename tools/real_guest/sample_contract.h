// What the sample device's guest program and its host agree on: where the guest leaves its
// greeting in BAR 2, so the host can look for it in its window.
#pragma once

#include <cstdint>

namespace real_guest::sample {

inline constexpr uint64_t kGreetingOffset = 0x8000;
inline constexpr char kGreeting[] = "hello from a real Linux guest";  // written as dwords, NUL included
inline constexpr uint32_t kJobs = 2;  // one copy by guest-memory calls, one through apertures

}  // namespace real_guest::sample
