// OstrelLogger: the one process-wide logger. Lines above the threshold, or written while
// no callback is set, are dropped before anything is formatted.
#pragma once

#include <atomic>
#include <cstdint>

#include "libostrel/libostrel.h"

namespace libostrel {

class OstrelLogger {
 public:
  // Wide lines are built on the writing thread's stack in this many characters, NUL included.
  static constexpr size_t kLineCapacity = 4096;

  constexpr OstrelLogger() noexcept = default;
  OstrelLogger(const OstrelLogger&) = delete;
  OstrelLogger& operator=(const OstrelLogger&) = delete;

  void SetLevel(uint32_t level) noexcept { level_.exchange(level, std::memory_order_seq_cst); }
  uint32_t level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void SetLogFn(LibOstrelLogFn fn) noexcept { log_fn_.store(fn, std::memory_order_release); }

  // Whether a line of this level would be delivered now.
  bool Enabled(uint32_t level) const noexcept { return Accepting(level) != nullptr; }

  // A printf-style wide line; cut to 4095 characters. The filter is inline so that a
  // dropped line costs its caller two loads and a comparison, with no call.
  template <class... Values>
  void Write(uint32_t level, const wchar_t* format, Values... values) noexcept {
    if (const LibOstrelLogFn fn = Accepting(level)) Deliver(fn, level, format, values...);
  }
  // The same for an 8-bit format: cut to 4095 bytes, then widened with the ANSI code page.
  template <class... Values>
  void WriteNarrow(uint32_t level, const char* format, Values... values) noexcept {
    if (const LibOstrelLogFn fn = Accepting(level)) DeliverNarrow(fn, level, format, values...);
  }

 private:
  // The callback a line of this level goes to, loaded once; null when the line is dropped.
  LibOstrelLogFn Accepting(uint32_t level) const noexcept {
    if (level_.load(std::memory_order_relaxed) < level) return nullptr;
    return log_fn_.load(std::memory_order_acquire);
  }
  // Format a line that passed the filter and hand it to fn, the callback the filter loaded.
  static void Deliver(LibOstrelLogFn fn, uint32_t level, const wchar_t* format, ...) noexcept;
  static void DeliverNarrow(LibOstrelLogFn fn, uint32_t level, const char* format, ...) noexcept;

  std::atomic<uint32_t> level_{LibOstrelLogLevelInfo};
  std::atomic<LibOstrelLogFn> log_fn_{nullptr};
};

// The accessor: constant-initialised, so it needs no start-up code or guard; inline, so
// that reaching it costs no call.
inline OstrelLogger& Logger() noexcept {
  static constinit OstrelLogger logger;
  return logger;
}

}  // namespace libostrel
