// The guest programs' verdict lines: printed at once, so that a guest that dies midway leaves them.
#include "check.h"

#include <cstdarg>
#include <cstdio>

namespace real_guest {
namespace {
int failures = 0;
}  // namespace

bool Check(bool held, const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  std::printf("check: %s: %s\n", held ? "ok" : "FAILED", line);
  std::fflush(stdout);
  if (!held) ++failures;
  return held;
}

int CheckFailures() { return failures; }

}  // namespace real_guest
