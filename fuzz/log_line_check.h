// The log callback the fuzzers install: every line the library delivers must be well formed.
#pragma once

#include <cstdint>
#include <cwchar>

#include "fuzz_input.h"
#include "libostrel/libostrel.h"

namespace libostrel::fuzzing {

// Every line has a known level, is tagged and has no line break, whatever values it prints.
// The library logs on any thread: without coverage counters (plain increments), two threads
// logging at once are no race for ThreadSanitizer to report.
__attribute__((no_sanitize("coverage"))) inline void CheckLogLine(uint32_t level, const wchar_t* message) {
  FUZZ_CHECK(message != nullptr && level >= 1 && level <= 4);
  FUZZ_CHECK(std::wcsncmp(message, L"[libostrel] ", 12) == 0);
  FUZZ_CHECK(std::wcschr(message, L'\n') == nullptr);
}

// Installs CheckLogLine as the library's log callback, at the debug level, once per process.
inline void CheckLogLinesFromNowOn() {
  static const bool installed = [] {
    LibOstrelRegisterLogFn(&CheckLogLine);
    LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelDebug);
    return true;
  }();
  (void)installed;
}

}  // namespace libostrel::fuzzing
