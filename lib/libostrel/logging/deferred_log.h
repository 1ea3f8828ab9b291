// Lines held back while their thread holds a lock of the library, delivered in order once
// the outermost hold has ended, so that no log callback runs under a lock of the library.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace libostrel {

// While a scope is open on this thread, the lines it writes are kept (copied, in order) instead
// of delivered; the outermost scope delivers them when it ends. A line that cannot be copied
// for want of memory is dropped.
class DeferredLogScope {
 public:
  DeferredLogScope() noexcept;
  ~DeferredLogScope();
  DeferredLogScope(const DeferredLogScope&) = delete;
  DeferredLogScope& operator=(const DeferredLogScope&) = delete;

  struct HeldLine {
    uint32_t level;
    std::wstring text;
  };

 private:
  std::vector<HeldLine> held_;
  const bool outermost_;
};

// Keeps a copy of the line when a DeferredLogScope is open on this thread; false, and the
// line is the caller's to deliver, when none is.
bool HoldBackLine(uint32_t level, const wchar_t* text) noexcept;

// A lock guard for the library's locks under which lines can be written: the mutex is
// released first, then the lines written meanwhile are delivered.
template <class Mutex>
class DeferredLogLock {
 public:
  explicit DeferredLogLock(Mutex& mutex) : lock_(mutex) {}

 private:
  DeferredLogScope scope_;  // declared first, so it ends after the lock
  std::lock_guard<Mutex> lock_;
};

}  // namespace libostrel
