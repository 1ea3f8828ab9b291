// FunctionResetWatch: reads Device Control every period and answers Initiate Function Level Reset.
#include "function_reset_watch.h"

namespace nvme {

namespace kit = libostrel::kit;

void FunctionResetWatch::Start() {
  Stop();
  std::lock_guard lock(mutex_);
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void FunctionResetWatch::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  stop_.notify_all();
  if (thread.joinable()) thread.join();
}

bool FunctionResetWatch::ResetRequested() const {
  const auto control = config_.Read<uint16_t>(express_offset_ + kit::pci::express::kDeviceControl);
  return control.ok() && (*control & kit::pci::express::kDeviceControlInitiateFlr) != 0;
}

void FunctionResetWatch::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, kPeriod, [this] { return stopping_; })) {
    lock.unlock();
    if (ResetRequested()) reset_();
    lock.lock();
  }
}

}  // namespace nvme
