// The journal of HDV entry calls.
#include "journal/journal.h"

#include <cstdio>
#include <new>

namespace hdvsim {

void Journal::Record(std::string_view name, std::string_view arguments, HRESULT hr) noexcept {
  try {
    char result[16];
    std::snprintf(result, sizeof(result), "0x%x", static_cast<unsigned>(hr));
    Line line{std::string(name), std::string(name)};
    line.text.append("(").append(arguments).append(") -> ").append(result);
    std::lock_guard lock(mutex_);
    if (lines_.size() == kMaxLines) lines_.pop_front();
    lines_.push_back(std::move(line));
  } catch (...) {
    // Out of memory: the journal loses this line rather than failing the call it records.
  }
}

uint32_t Journal::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(lines_.size());
}

bool Journal::Entry(uint32_t index, std::string* text) const {
  std::lock_guard lock(mutex_);
  if (index >= lines_.size()) return false;
  *text = lines_[index].text;
  return true;
}

uint32_t Journal::CountOf(std::string_view name) const {
  std::lock_guard lock(mutex_);
  uint32_t count = 0;
  for (const Line& line : lines_) {
    if (line.name == name) ++count;
  }
  return count;
}

void Journal::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace hdvsim
