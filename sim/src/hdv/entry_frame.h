// The frame every exported call runs in: no exception leaves the module, and each HDV entry
// first honours an injected fault and finally writes its journal line.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/hresults.h"
#include "core/simulator.h"

namespace hdvsim {

// The 32-bit value a caller passed for an enum parameter. Callers across the C boundary may
// pass any value; copying the representation avoids loading an out-of-range enum in C++.
template <typename Enum>
uint32_t RawValue(const Enum& value) noexcept {
  static_assert(sizeof(Enum) == sizeof(uint32_t), "HDV enums are 32-bit");
  uint32_t raw = 0;
  std::memcpy(&raw, &value, sizeof(raw));
  return raw;
}

// Runs body, answering fallback if it throws.
template <typename Result, typename Body>
Result Guarded(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// Runs a body that answers nothing, swallowing what it throws.
template <typename Body>
void Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// The argument list of a journal line, formatted into a fixed buffer (no allocation).
class EntryArguments {
 public:
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  explicit EntryArguments(const char* format, ...) noexcept {
    va_list list;
    va_start(list, format);
    std::vsnprintf(text_, sizeof(text_), format, list);
    va_end(list);
  }
  const char* text() const noexcept { return text_; }

 private:
  char text_[320];
};

template <typename Body>
HRESULT RunEntry(const char* name, const EntryArguments& arguments, Body&& body) noexcept {
  Simulator& simulator = Sim();
  HRESULT hr = kOk;
  if (auto fault = simulator.faults().Take(name)) {
    hr = *fault;
  } else {
    try {
      hr = body(simulator);
    } catch (const std::bad_alloc&) {
      hr = kOutOfMemory;
    } catch (...) {
      hr = kFail;
    }
  }
  simulator.journal().Record(name, arguments.text(), hr);
  return hr;
}

}  // namespace hdvsim
