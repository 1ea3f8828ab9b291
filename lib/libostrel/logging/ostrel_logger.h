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
  // Replaces the callback. On return the previous one runs on no other thread and is never
  // called again; a delivery in progress on the calling thread (a callback replacing the
  // callback) is not waited for.
  void SetLogFn(LibOstrelLogFn fn) noexcept;

  // Whether a line of this level would be delivered now.
  bool Enabled(uint32_t level) const noexcept { return Accepting(level) != nullptr; }

  // A printf-style wide line; cut to 4095 characters. The filter is inline so that a
  // dropped line costs its caller two loads and a comparison, with no call.
  template <class... Values>
  void Write(uint32_t level, const wchar_t* format, Values... values) noexcept {
    if (Accepting(level)) Deliver(level, format, values...);
  }
  // The same for an 8-bit format: cut to 4095 bytes, then widened with the ANSI code page.
  template <class... Values>
  void WriteNarrow(uint32_t level, const char* format, Values... values) noexcept {
    if (Accepting(level)) DeliverNarrow(level, format, values...);
  }

  // Calls the current callback, if any, with a finished line, on this thread and now.
  void CallLogFn(uint32_t level, const wchar_t* text) noexcept;

 private:
  // The filter: the callback a line of this level would go to now, null when the line is
  // dropped. The callback is loaded again when the line is handed over.
  LibOstrelLogFn Accepting(uint32_t level) const noexcept {
    if (level_.load(std::memory_order_relaxed) < level) return nullptr;
    return log_fn_.load(std::memory_order_relaxed);
  }
  // Format a line that passed the filter and hand it over: to the callback, or, while this
  // thread holds a lock of the library, to the lines held back until the lock is released.
  static void Deliver(uint32_t level, const wchar_t* format, ...) noexcept;
  static void DeliverNarrow(uint32_t level, const char* format, ...) noexcept;

  std::atomic<uint32_t> level_{LibOstrelLogLevelInfo};
  std::atomic<LibOstrelLogFn> log_fn_{nullptr};
  // Calls of the callback in progress, counted in two groups. A call joins the group that
  // entry_group_ names before it loads the callback; SetLogFn steers new calls to one group
  // while it waits for the other to empty, so that steady logging cannot keep it waiting.
  std::atomic<uint32_t> entry_group_{0};
  std::atomic<uint32_t> calls_in_progress_[2]{};
};

// The accessor: constant-initialised, so it needs no start-up code or guard; inline, so
// that reaching it costs no call.
inline OstrelLogger& Logger() noexcept {
  static constinit OstrelLogger logger;
  return logger;
}

}  // namespace libostrel
