// Control calls: fault injection and the journal.
#include <cstring>
#include <string>

#include "hdv/entry_frame.h"
#include "journal/entry_names.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HdvSimInjectFault(const char* entry, HRESULT hr, uint32_t count) {
  if (entry == nullptr) return kPointer;
  if (!IsEntryName(entry)) return kInvalidArg;
  return Guarded(kOutOfMemory, [&] {
    Sim().faults().Set(entry, hr, count);
    return kOk;
  });
}

extern "C" HDVSIM_API uint32_t HdvSimJournalCount(void) {
  return Guarded(0u, [] { return Sim().journal().Count(); });
}

extern "C" HDVSIM_API uint32_t HdvSimJournalEntry(uint32_t index, char* buffer, uint32_t capacity) {
  return Guarded(0u, [&] {
    std::string text;
    if (!Sim().journal().Entry(index, &text)) return 0u;
    if (buffer != nullptr && capacity > 0) {
      const size_t copied = text.size() < capacity ? text.size() : capacity - 1;
      std::memcpy(buffer, text.data(), copied);
      buffer[copied] = '\0';
    }
    return static_cast<uint32_t>(text.size());
  });
}

extern "C" HDVSIM_API uint32_t HdvSimJournalCountOf(const char* entry) {
  if (entry == nullptr) return 0;
  return Guarded(0u, [&] { return Sim().journal().CountOf(entry); });
}

extern "C" HDVSIM_API void HdvSimClearJournal(void) {
  Guarded([] { Sim().journal().Clear(); });
}
