// The log callback the fuzzers install: every line the library delivers must be well formed.
#pragma once

#include <cstdint>
#include <cwchar>

#include "fuzz_input.h"

namespace libostrel::fuzzing {

// Every line has a known level, is tagged and has no line break, whatever values it prints.
inline void CheckLogLine(uint32_t level, const wchar_t* message) {
  FUZZ_CHECK(message != nullptr && level >= 1 && level <= 4);
  FUZZ_CHECK(std::wcsncmp(message, L"[libostrel] ", 12) == 0);
  FUZZ_CHECK(std::wcschr(message, L'\n') == nullptr);
}

}  // namespace libostrel::fuzzing
