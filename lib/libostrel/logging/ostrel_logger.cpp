// The logger's filtering, formatting and delivery.
#include "logging/ostrel_logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

#include "logging/deferred_log.h"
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

// This thread's calls of the callback in progress, by group: more than one when a callback
// writes a line itself.
constinit thread_local uint32_t t_own_calls_in_progress[2] = {0, 0};

}  // namespace

void OstrelLogger::Deliver(uint32_t level, const wchar_t* format, ...) noexcept {
  wchar_t line[kLineCapacity];
  va_list args;
  va_start(args, format);
  FormatWide(line, format, args);
  va_end(args);
  if (!HoldBackLine(level, line)) Logger().CallLogFn(level, line);
}

void OstrelLogger::DeliverNarrow(uint32_t level, const char* format, ...) noexcept {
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
  if (!HoldBackLine(level, wide.c_str())) Logger().CallLogFn(level, wide.c_str());
}

void OstrelLogger::CallLogFn(uint32_t level, const wchar_t* text) noexcept {
  const uint32_t group = entry_group_.load(std::memory_order_seq_cst);
  calls_in_progress_[group].fetch_add(1, std::memory_order_seq_cst);
  ++t_own_calls_in_progress[group];
  // Loaded after joining the group: SetLogFn stores before it counts, so either it sees this
  // call or this call sees its new callback.
  if (const LibOstrelLogFn fn = log_fn_.load(std::memory_order_seq_cst)) fn(level, text);
  --t_own_calls_in_progress[group];
  calls_in_progress_[group].fetch_sub(1, std::memory_order_release);
}

void OstrelLogger::SetLogFn(LibOstrelLogFn fn) noexcept {
  log_fn_.exchange(fn, std::memory_order_seq_cst);
  // A call that loaded the previous callback is counted in one of the groups; each is waited
  // for in turn while new calls go to the other. Calls made on this thread are not waited
  // for: they are the callers of this function.
  for (const uint32_t group : {0u, 1u}) {
    entry_group_.store(group ^ 1u, std::memory_order_seq_cst);
    while (calls_in_progress_[group].load(std::memory_order_seq_cst) != t_own_calls_in_progress[group]) {
      std::this_thread::yield();
    }
  }
}

}  // namespace libostrel
