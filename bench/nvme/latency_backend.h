// Backends with an injected latency for the NVMe benchmark: every request takes L, however many are in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include <libostrel/nvme/async_storage_backend.h>
#include <libostrel/nvme/storage_backend.h>

namespace nvme_bench {

// Asynchronous: each request ends `latency` after its submission, from a timer thread of the
// backend's own, as a disk with that latency and unlimited parallelism would. The data are left
// as they are (the benchmark reads; only the timing counts).
class LatencyBackend final : public nvme::AsyncStorageBackend {
 public:
  LatencyBackend(uint64_t block_count, std::chrono::microseconds latency)
      : block_count_(block_count), latency_(latency), timer_([this] { Run(); }) {}
  ~LatencyBackend() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    timer_.join();
  }

  nvme::StorageProperties properties() const override {
    nvme::StorageProperties properties;
    properties.block_count = block_count_;
    properties.volatile_write_cache = false;
    return properties;
  }
  void Submit(nvme::StorageRequest& request) override {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = due_.empty();
      due_.push_back({std::chrono::steady_clock::now() + latency_, &request});  // in order: one latency for all
    }
    // Behind another request it falls due later than the one the timer waits for already.
    if (first) changed_.notify_one();
  }

 private:
  static constexpr std::chrono::microseconds kSpin{100};
  struct Due {
    std::chrono::steady_clock::time_point at;
    nvme::StorageRequest* request;
  };
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !due_.empty(); });
      if (due_.empty()) return;
      const auto at = due_.front().at;
      const auto now = std::chrono::steady_clock::now();
      if (now < at) {
        // A timed sleep wakes up to tens of microseconds late: sleep until shortly before the
        // request falls due, then spin the rest (without yielding, which on a loaded machine
        // gives the processor away for a whole time slice), so the latency is the one asked for.
        if (at - now > kSpin) {
          changed_.wait_until(lock, at - kSpin, [this] { return stopping_; });
          if (stopping_) continue;
        }
        lock.unlock();
        while (std::chrono::steady_clock::now() < at) {
        }
        lock.lock();
      }
      nvme::StorageRequest* request = due_.front().request;
      due_.pop_front();
      lock.unlock();
      request->Complete(nvme::StorageResult::kOk);
      lock.lock();
    }
  }

  const uint64_t block_count_;
  const std::chrono::microseconds latency_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Due> due_;
  bool stopping_ = false;
  std::thread timer_;  // last: started once the rest is ready
};

// Synchronous: each call sleeps `latency`, for the pool of ThreadedBackend to overlap (as
// QEMU's aio=threads overlaps a plain file's calls).
class SleepingBackend final : public nvme::StorageBackend {
 public:
  SleepingBackend(uint64_t block_count, std::chrono::microseconds latency)
      : block_count_(block_count), latency_(latency) {}
  uint32_t block_size() const override { return 512; }
  uint64_t block_count() const override { return block_count_; }
  bool volatile_write_cache() const override { return false; }
  bool Read(uint64_t, std::span<uint8_t>) override { return Sleep(); }
  bool Write(uint64_t, std::span<const uint8_t>) override { return Sleep(); }
  bool Flush() override { return true; }
  bool Deallocate(uint64_t, uint64_t) override { return true; }

 private:
  bool Sleep() const {
    std::this_thread::sleep_for(latency_);
    return true;
  }
  const uint64_t block_count_;
  const std::chrono::microseconds latency_;
};

}  // namespace nvme_bench
