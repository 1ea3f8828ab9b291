// LogCapture: records the library's log lines for a test and restores the logger after it.
#pragma once

#include <gtest/gtest.h>

#include <cwchar>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "libostrel/libostrel.h"

namespace libostrel::testing {

struct LogLine {
  uint32_t level;
  std::wstring text;
};

// One capture at a time (the log callback is process-wide). Thread-safe: HDV-side
// callbacks may log from other threads.
class LogCapture {
 public:
  explicit LogCapture(uint32_t threshold = LibOstrelLogLevelDebug) {
    {
      std::lock_guard lock(Mutex());
      Lines().clear();
    }
    LibOstrelSetOstrelLoggerLevel(threshold);
    LibOstrelRegisterLogFn(&Record);
    Clear();  // drop the registration line itself
  }
  // Every line the library delivers, in any test, must come without a line break.
  ~LogCapture() {
    LibOstrelRegisterLogFn(nullptr);
    LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
    for (const auto& line : lines()) {
      EXPECT_TRUE(line.text.empty() || (line.text.back() != L'\n' && line.text.back() != L'\r'))
          << "line ends with a line break";
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(Mutex());
    return Lines();
  }
  std::vector<std::wstring> texts() const {
    std::vector<std::wstring> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  void Clear() {
    std::lock_guard lock(Mutex());
    Lines().clear();
  }
  bool Contains(const std::wstring& text) const {
    for (const auto& line : lines())
      if (line.text == text) return true;
    return false;
  }

 private:
  static void Record(uint32_t level, const wchar_t* message) {
    std::lock_guard lock(Mutex());
    Lines().push_back({level, message});
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<LogLine>& Lines() {
    static std::vector<LogLine> lines;
    return lines;
  }
};

// Checks that exactly one line was captured, with this level and text. Takes the lines rather
// than the capture, so a test can snapshot them before calls that log on their own. A failure
// names the caller's line.
inline void ExpectOnlyLine(const std::vector<LogLine>& lines, uint32_t level, const std::wstring& text,
                           std::source_location caller = std::source_location::current()) {
  const ::testing::ScopedTrace trace(caller.file_name(), static_cast<int>(caller.line()), "ExpectOnlyLine");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, level);
  EXPECT_EQ(lines[0].text, text);
}

// Formats like the library does, so %p and friends print the same way in expectations.
template <class... Args>
std::wstring Format(const wchar_t* format, Args... args) {
  wchar_t buffer[4096];
  std::swprintf(buffer, 4096, format, args...);
  return buffer;
}

}  // namespace libostrel::testing
