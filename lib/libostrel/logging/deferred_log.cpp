// Holding lines back under the library's locks and delivering them after the release.
#include "logging/deferred_log.h"

#include "logging/ostrel_logger.h"

namespace libostrel {
namespace {

// The held lines of this thread's outermost open scope; null while none is open.
constinit thread_local std::vector<DeferredLogScope::HeldLine>* t_held_lines = nullptr;

}  // namespace

DeferredLogScope::DeferredLogScope() noexcept : outermost_(t_held_lines == nullptr) {
  if (outermost_) t_held_lines = &held_;
}

DeferredLogScope::~DeferredLogScope() {
  if (!outermost_) return;
  t_held_lines = nullptr;  // lines the callbacks write from here on are delivered directly
  for (const HeldLine& line : held_) Logger().CallLogFn(line.level, line.text.c_str());
}

bool HoldBackLine(uint32_t level, const wchar_t* text) noexcept {
  std::vector<DeferredLogScope::HeldLine>* const held = t_held_lines;
  if (held == nullptr) return false;
  try {
    held->push_back({level, text});
  } catch (...) {
    // Out of memory: the line is dropped, as a line that cannot be widened is.
  }
  return true;
}

}  // namespace libostrel
