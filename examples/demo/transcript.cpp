// Transcript: prefixed console lines from every side of the demo, and the verdict.
#include "transcript.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace demo {
namespace {

// A function-local static is constructed on first use, even when threads race for it. It lies
// outside the class because OnLibraryLine is static and has no Transcript to take a lock from.
std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void PrintLine(const char* prefix, const std::string& text) {
  std::lock_guard lock(OutputMutex());
  std::printf("%s | %s\n", prefix, text.c_str());
  std::fflush(stdout);
}

// Text beyond 511 characters is cut; vsnprintf still ends it with a null. The caller keeps
// ownership of args and calls va_end.
std::string Format(const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  return line;
}

// Emits one to four bytes, the lead byte first. U+2014 takes the three-byte branch: 0xE0 | 2, 0x80
// | 0 and 0x80 | 0x14 give E2 80 94. The caller must keep code_point at or below 0x10FFFF.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The library's wide text as UTF-8 (wchar_t is UTF-16 on Windows and UTF-32 on Linux).
std::string ToUtf8(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) {
    char32_t unit = static_cast<char32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      unit &= 0xFFFF;
      // A UTF-16 surrogate pair makes one code point; a lone surrogate becomes U+FFFD.
      if (unit >= 0xD800 && unit < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Looking at p[1] stays within the
        // text, as the terminator is at worst the next unit and is no low surrogate.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
        // Skips the low half, which would otherwise be taken for a lone surrogate.
        ++p;
      } else if (unit >= 0xD800 && unit < 0xE000) {
        unit = 0xFFFD;
      }
    }
    // The limit matters where wchar_t has 32 bits and can hold values outside Unicode.
    AppendUtf8(out, unit > 0x10FFFF ? char32_t{0xFFFD} : unit);
  }
  return out;
}

}  // namespace

void Transcript::OnLibraryLine(uint32_t level, const wchar_t* message) {
  PrintLine(level == 1 ? " lib!" : "  lib", ToUtf8(message));
}

void Transcript::Host(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = Format(format, args);
  va_end(args);
  PrintLine(" host", line);
}

void Transcript::Guest(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = Format(format, args);
  va_end(args);
  PrintLine("guest", line);
}

void Transcript::Device(const std::string& line) { PrintLine("  dev", line); }

void Transcript::Hdv(const std::string& line) { PrintLine("  hdv", line); }

// The counters change outside the output lock. PrintLine takes that lock itself and the mutex is
// not recursive, so holding it here would deadlock.
bool Transcript::Check(bool held, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string what = Format(format, args);
  va_end(args);
  ++checks_;
  if (!held) {
    // Only the first failure's text is kept, for the verdict.
    if (failures_ == 0) first_failure_ = what;
    ++failures_;
  }
  PrintLine(held ? "   ok" : " FAIL", std::to_string(checks_) + ". " + what);
  return held;
}

int Transcript::Verdict() const {
  // Prints directly rather than through PrintLine, which would lock the same mutex again.
  std::lock_guard lock(OutputMutex());
  // A run without a single check counts as a failure, so a demo that stopped before checking
  // anything cannot pass.
  if (failures_ == 0 && checks_ > 0) {
    std::printf("demo: PASS \xE2\x80\x94 %d checks held\n", checks_);
  } else if (checks_ == 0) {
    std::printf("demo: FAIL \xE2\x80\x94 nothing was checked\n");
  } else {
    std::printf("demo: FAIL \xE2\x80\x94 %d of %d checks failed, the first: %s\n", failures_, checks_,
                first_failure_.c_str());
  }
  std::fflush(stdout);
  return failures_ == 0 && checks_ > 0 ? 0 : 1;
}

}  // namespace demo
