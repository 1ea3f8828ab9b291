// Times a guest's 32-bit loads or stores over a span of memory (its own RAM, or a BAR mapped
// through sysfs), for the benchmark lines of the guest programs.
#pragma once

#include <cstdint>

namespace real_guest {

// The mean nanoseconds of one 4-byte access, over `accesses` of them in order through the
// span's dwords (wrapping around); stores write the access's index.
double NanosecondsPerAccess(volatile uint8_t* base, uint64_t span, uint64_t accesses, bool store);

}  // namespace real_guest
