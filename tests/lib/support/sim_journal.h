// Reading the simulator's journal of HDV entry calls as strings, for order checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hdvsim.h"

namespace libostrel::testing {

// Every journal entry since the last reset, oldest first.
inline std::vector<std::string> JournalEntries() {
  std::vector<std::string> entries;
  const uint32_t count = HdvSimJournalCount();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = HdvSimJournalEntry(i, nullptr, 0);
    std::string entry(length + 1, '\0');
    HdvSimJournalEntry(i, entry.data(), static_cast<uint32_t>(entry.size()));
    entry.resize(length);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The entries of the calls to one HDV entry point, oldest first.
inline std::vector<std::string> JournalEntriesOf(std::string_view entry_name) {
  std::vector<std::string> matching;
  for (auto& entry : JournalEntries()) {
    if (entry.size() > entry_name.size() && entry.compare(0, entry_name.size(), entry_name) == 0 &&
        entry[entry_name.size()] == '(') {
      matching.push_back(std::move(entry));
    }
  }
  return matching;
}

inline bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace libostrel::testing
