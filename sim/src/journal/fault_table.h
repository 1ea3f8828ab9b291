// Injected faults: an entry point answers a chosen HRESULT for its next N calls.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hdv/hdv_abi.h"

namespace hdvsim {

class FaultTable {
 public:
  // count 0 removes the entry's fault.
  void Set(std::string_view entry, HRESULT hr, uint32_t count);
  // The HRESULT to answer instead of running the call, consuming one of its remaining calls.
  std::optional<HRESULT> Take(std::string_view entry) noexcept;
  void Clear();

 private:
  struct Fault {
    HRESULT hr;
    uint32_t remaining;
  };
  std::mutex mutex_;  // guards faults_
  std::map<std::string, Fault, std::less<>> faults_;
};

}  // namespace hdvsim
