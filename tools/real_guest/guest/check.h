// The guest programs' verdict lines: one "check:" line per check, and the count of those that failed.
#pragma once

namespace real_guest {

// Prints "check: ok: ..." or "check: FAILED: ..." (the rest printf-formatted) and returns `held`.
bool Check(bool held, const char* format, ...) __attribute__((format(printf, 2, 3)));
// How many checks have failed so far.
int CheckFailures();

}  // namespace real_guest
