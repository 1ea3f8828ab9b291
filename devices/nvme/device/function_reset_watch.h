// FunctionResetWatch: a thread that notices the guest asking for a Function Level Reset.
#pragma once

#include <libostrel/kit/kit.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace nvme {

// The library calls the device at no guest configuration write, so a guest's write of Initiate
// Function Level Reset (PCI Express Device Control bit 15) is only seen by reading the register.
// The watch reads it every kPeriod from Start until Stop and calls `reset` on its own thread when
// the bit is set; `reset` is to clear it (ConfigSpace::ResetRegisters does). A guest waits 100 ms
// after the write before it touches the function again, which the period leaves ten times over;
// each look is one configuration read in the library, under its device lock.
class FunctionResetWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{10};

  // express_offset: where the function's PCI Express capability starts.
  FunctionResetWatch(libostrel::kit::ConfigSpace config, uint8_t express_offset, std::function<void()> reset)
      : config_(config), express_offset_(express_offset), reset_(std::move(reset)) {}
  FunctionResetWatch(const FunctionResetWatch&) = delete;
  FunctionResetWatch& operator=(const FunctionResetWatch&) = delete;
  ~FunctionResetWatch() { Stop(); }

  void Start();
  // Returns once the thread has ended, after a reset it was running.
  void Stop();

 private:
  void Run();
  bool ResetRequested() const;

  const libostrel::kit::ConfigSpace config_;
  const uint8_t express_offset_;
  const std::function<void()> reset_;
  // A plain flag rather than a stop token, for the same reason as the device's worker (mingw-w64).
  std::mutex mutex_;  // guards stopping_ and thread_
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nvme
