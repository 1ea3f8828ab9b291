// The journal: one line of text per HDV entry call, with its arguments and result.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hdv/hdv_abi.h"

namespace hdvsim {

class Journal {
 public:
  // The journal keeps this many of the latest lines, so a long run does not grow without bound.
  static constexpr size_t kMaxLines = size_t{1} << 16;

  // Appends "<name>(<arguments>) -> 0x<hr>", dropping the oldest line when kMaxLines are kept.
  // An entry that cannot be stored is dropped.
  void Record(std::string_view name, std::string_view arguments, HRESULT hr) noexcept;
  uint32_t Count() const;
  // Copies entry index; false when there is none.
  bool Entry(uint32_t index, std::string* text) const;
  uint32_t CountOf(std::string_view name) const;
  void Clear();

 private:
  struct Line {
    std::string name;
    std::string text;
  };
  mutable std::mutex mutex_;  // guards lines_
  std::deque<Line> lines_;
};

}  // namespace hdvsim
