// The logger's filtering, formatting and delivery.
#include "logging/ostrel_logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/platform.h"

namespace libostrel {

namespace {

// On overflow glibc writes the first capacity-1 characters and returns -1 without a
// terminator, while mingw's runtime cuts and terminates itself; terminating at the last
// slot gives the same cut line on both. The library's formats use only %d, %u, %x, %llu
// and %p, which cannot fail to encode.
void FormatWide(wchar_t (&line)[OstrelLogger::kLineCapacity], const wchar_t* format, va_list args) noexcept {
  if (std::vswprintf(line, OstrelLogger::kLineCapacity, format, args) < 0) {
    line[OstrelLogger::kLineCapacity - 1] = L'\0';
  }
}

}  // namespace

void OstrelLogger::Deliver(LibOstrelLogFn fn, uint32_t level, const wchar_t* format, ...) noexcept {
  wchar_t line[kLineCapacity];
  va_list args;
  va_start(args, format);
  FormatWide(line, format, args);
  va_end(args);
  fn(level, line);
}

void OstrelLogger::DeliverNarrow(LibOstrelLogFn fn, uint32_t level, const char* format, ...) noexcept {
  char narrow[kLineCapacity];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(narrow, sizeof narrow, format, args);
  va_end(args);
  const size_t length = written < 0 ? 0 : std::min<size_t>(static_cast<size_t>(written), sizeof narrow - 1);
  std::wstring wide;
  try {
    wide = platform::WidenAnsi(std::string_view(narrow, length));
  } catch (...) {
    return;  // widening allocates; a line that cannot be built is dropped
  }
  fn(level, wide.c_str());
}

}  // namespace libostrel
