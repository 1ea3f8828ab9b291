// Injected faults per entry point.
#include "journal/fault_table.h"

namespace hdvsim {

void FaultTable::Set(std::string_view entry, HRESULT hr, uint32_t count) {
  std::lock_guard lock(mutex_);
  if (count == 0) {
    if (auto it = faults_.find(entry); it != faults_.end()) faults_.erase(it);
    return;
  }
  faults_.insert_or_assign(std::string(entry), Fault{hr, count});
}

std::optional<HRESULT> FaultTable::Take(std::string_view entry) noexcept {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(entry);
  if (it == faults_.end()) return std::nullopt;
  const HRESULT hr = it->second.hr;
  if (--it->second.remaining == 0) faults_.erase(it);
  return hr;
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

}  // namespace hdvsim
