// CoreMachine: the controller core in a test, with guest RAM, interrupts and a GuestBus of its own.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <libostrel/nvme/memory_backend.h>
#include <libostrel/nvme/threaded_backend.h>

#include "controller.h"
#include "guest_bus.h"

namespace nvme_test {

// Guest RAM as a vector; DMA outside it fails, as does DMA into a range a test refuses. Doorbell
// writes run the controller's processing at once (and arm the shadow doorbells' events, as the
// worker does before it sleeps), and the clock moves only when a test moves it, so every test is
// deterministic.
class CoreMachine final : public GuestBus, public nvme::GuestMemory, public nvme::InterruptLine, public nvme::Clock {
 public:
  struct Options {
    uint64_t ram_bytes = 16 << 20;
    uint64_t namespace_bytes = 4 << 20;
    bool map_queues = true;  // GuestMemory::Map answers a view (else the core copies)
    nvme::StorageBackend* storage = nullptr;  // the namespace, else namespace_bytes in memory
    // An asynchronous namespace instead, which the test ends requests of itself.
    nvme::AsyncStorageBackend* backend = nullptr;
  };

  CoreMachine() : CoreMachine(Options{}) {}
  explicit CoreMachine(Options options)
      : options_(options),
        ram_(options.ram_bytes),
        memory_storage_(options.namespace_bytes / nvme::MemoryBackend::kBlockSize),
        storage_(options.storage != nullptr ? *options.storage : memory_storage_),
        inline_storage_(storage_) {
    controller_.emplace(backend(), *this, *this, *this);
  }

  // Back to the state of a machine just made, keeping the memory it has: RAM and its own
  // namespace zeroed, a new controller, the clock and every record as at creation. A fuzzer
  // running thousands of inputs a second would otherwise spend most of its time faulting in
  // fresh pages of guest RAM.
  void Restart() {
    std::fill(ram_.begin(), ram_.end(), uint8_t{0});
    std::fill_n(memory_storage_.bytes(), memory_storage_.block_count() * nvme::MemoryBackend::kBlockSize, uint8_t{0});
    controller_.emplace(backend(), *this, *this, *this);
    interrupts_.clear();
    dma_reads_ = 0;
    write_watcher_ = nullptr;
    now_ = kStartTime;
    refused_begin_ = 0;
    refused_end_ = 0;
  }

  nvme::Controller& controller() { return *controller_; }
  nvme::StorageBackend& storage() { return storage_; }
  const std::vector<uint16_t>& interrupts() const { return interrupts_; }
  // GuestMemory::Read calls the controller made, since creation.
  uint64_t dma_reads() const { return dma_reads_; }
  void ClearInterrupts() { interrupts_.clear(); }
  // The controller's clock stands still until a test moves it.
  void AdvanceClock(uint64_t microseconds) { now_ += microseconds; }
  // DMA touching [begin, end) fails from now on.
  void RefuseDma(uint64_t begin, uint64_t end) {
    refused_begin_ = begin;
    refused_end_ = end;
  }
  // Told of every range the controller writes through GuestMemory::Write: its data, and its
  // completions when the queues are copied.
  void WatchWrites(std::function<void(uint64_t address, size_t length)> watcher) { write_watcher_ = std::move(watcher); }

  // GuestBus
  uint32_t Read32(uint64_t offset) override { return static_cast<uint32_t>(controller_->ReadRegister(offset, 4)); }
  uint64_t Read64(uint64_t offset) override { return controller_->ReadRegister(offset, 8); }
  void Write32(uint64_t offset, uint32_t value) override {
    if (controller_->WriteRegister(offset, 4, value)) RunUntilIdle();
  }
  void Write64(uint64_t offset, uint64_t value) override {
    if (controller_->WriteRegister(offset, 8, value)) RunUntilIdle();
  }
  // What the device's worker does before it sleeps: runs the queues until arming the doorbell
  // events finds nothing more in the shadow doorbells.
  void RunUntilIdle() {
    do {
      controller_->ProcessQueues();
    } while (!controller_->ArmDoorbellEvents());
  }
  void RamRead(uint64_t address, void* out, uint32_t length) override { std::memcpy(out, ram_.data() + address, length); }
  void RamWrite(uint64_t address, const void* in, uint32_t length) override {
    std::memcpy(ram_.data() + address, in, length);
  }
  uint64_t RamSize() const override { return ram_.size(); }
  bool WaitUntil(const std::function<bool()>& done) override { return done(); }

  // GuestMemory
  bool Read(uint64_t address, void* out, size_t length) override {
    ++dma_reads_;
    if (!Reachable(address, length)) return false;
    std::memcpy(out, ram_.data() + address, length);
    return true;
  }
  bool Write(uint64_t address, const void* in, size_t length) override {
    if (!Reachable(address, length)) return false;
    std::memcpy(ram_.data() + address, in, length);
    if (write_watcher_) write_watcher_(address, length);
    return true;
  }
  std::unique_ptr<nvme::GuestMapping> Map(uint64_t address, size_t length) override {
    if (!options_.map_queues || !Reachable(address, length)) return nullptr;
    struct View final : nvme::GuestMapping {
      explicit View(uint8_t* bytes) : bytes_(bytes) {}
      uint8_t* data() override { return bytes_; }
      uint8_t* bytes_;
    };
    return std::make_unique<View>(ram_.data() + address);
  }

  // InterruptLine
  void Signal(uint16_t vector) override { interrupts_.push_back(vector); }

  // Clock
  uint64_t Microseconds() override { return now_; }

 private:
  nvme::AsyncStorageBackend& backend() { return options_.backend != nullptr ? *options_.backend : inline_storage_; }
  bool Reachable(uint64_t address, size_t length) const {
    if (address > ram_.size() || length > ram_.size() - address) return false;
    return address + length <= refused_begin_ || address >= refused_end_;
  }

  const Options options_;
  std::vector<uint8_t> ram_;
  nvme::MemoryBackend memory_storage_;
  nvme::StorageBackend& storage_;
  nvme::InlineBackend inline_storage_;  // storage_'s calls, made on the test's thread
  std::optional<nvme::Controller> controller_;
  std::vector<uint16_t> interrupts_;
  uint64_t dma_reads_ = 0;
  std::function<void(uint64_t, size_t)> write_watcher_;
  static constexpr uint64_t kStartTime = 1000;
  uint64_t now_ = kStartTime;
  uint64_t refused_begin_ = 0;
  uint64_t refused_end_ = 0;
};

}  // namespace nvme_test
