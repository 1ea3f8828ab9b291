// SampleDevice: an emulated PCI DMA copy engine, written on the libostrel device kit.
#pragma once

#include <libostrel/kit/kit.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sample {

// Receives one line per thing the device does. Called from HDV's threads and from the
// device's engine thread, so it must be safe to call from several threads at once.
using EventSink = std::function<void(const std::string& line)>;

// The function the guest sees:
// - BAR 0 (4 KiB): registers, intercepted and answered by a register map (sample_registers.h).
// - BAR 2 (64 KiB): a window of library-owned memory shared with the guest; the engine copies
//   through it, so after a job it holds the bytes just copied.
// - MSI: one vector, raised when a job ends, with the address and data the guest programmed,
//   and only while the guest allows bus mastering and has MSI enabled.
// The guest fills the DMA registers and writes a command to the doorbell; the engine thread runs
// the job, updates status and interrupt status, and signals the MSI.
class SampleDevice final : public libostrel::kit::Model {
 public:
  struct Observed {
    uint32_t starts;
    uint32_t stops;
    uint32_t first_writes;
    uint32_t jobs_finished;
    uint32_t interrupts_sent;
  };

  // Creates the device object and sets its identity, BARs, capabilities and callbacks. On
  // failure answers null and stores the status in *status (when given).
  static std::unique_ptr<SampleDevice> Create(void* hcs_system, const LibOstrelGuid& instance_id, EventSink sink,
                                              libostrel::kit::Status* status = nullptr);
  // Stops the engine, then deletes the device, which ends the BAR 2 window. Only once HDV can no
  // longer call the device (after the VM powered off).
  ~SampleDevice() override;

  // Registers with HDV, then backs BAR 2 with the window.
  libostrel::kit::Status Register();

  // The host's view of the BAR 2 window; null before Register succeeded.
  const uint8_t* window() const;
  Observed observed() const;
  // The library device, for a host that looks it up in the simulator.
  LibOstrelPciDev* handle() const { return device_->handle(); }

 private:
  struct Job {
    uint32_t number;
    uint32_t command;
    uint64_t source;
    uint64_t destination;
    uint32_t length;
  };

  explicit SampleDevice(EventSink sink);

  // The model's callbacks (sample_device.cpp for life cycle, register_file.cpp for BAR 0).
  void OnRegistered(libostrel::kit::ConfigImage image) override;
  void OnUnregistered() override;
  void OnStart() override;
  void OnStop() override;
  void OnFirstWrite() override;
  void OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) override;
  void OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) override;

  // register_file.cpp: the register map and the doorbell.
  void DeclareRegisters();
  void RingDoorbellLocked(uint32_t command);

  // dma_engine.cpp: the engine thread and its jobs.
  void RunEngine();
  bool Execute(const Job& job, std::span<uint8_t> window, std::string& failure) const;
  bool CopyByGuestMemoryCalls(const Job& job, std::span<uint8_t> window, std::string& failure) const;
  bool CopyThroughApertures(const Job& job, std::span<uint8_t> window, std::string& failure) const;
  void SignalCompletion(const Job& job, bool succeeded);

  void Emit(const char* format, ...) const
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  const EventSink sink_;

  std::atomic<uint32_t> starts_{0};
  std::atomic<uint32_t> stops_{0};
  std::atomic<uint32_t> first_writes_{0};
  std::atomic<uint32_t> jobs_finished_{0};
  std::atomic<uint32_t> interrupts_sent_{0};

  // The device state below is shared by HDV's threads (register accesses, start, stop), the
  // engine thread and the owner's thread; mutex_ guards all of it.
  mutable std::mutex mutex_;
  std::condition_variable_any state_changed_;
  libostrel::kit::RegisterMap registers_;
  std::span<uint8_t> window_;
  bool running_ = false;        // between start and stop
  bool engine_active_ = false;  // a job is taken and its result not yet in the registers
  bool signalling_ = false;     // its interrupt is on its way to the guest
  // Ends the engine. A plain flag rather than a stop token: mingw-w64's C++ runtime can miss the
  // wake-up that ends a stop-token wait, which would leave the engine's join waiting for ever.
  bool stopping_ = false;
  std::optional<Job> pending_;
  uint32_t jobs_started_ = 0;
  std::string doorbell_note_;   // what the last doorbell did, reported once the lock is released

  // The device, then its window, then the engine: destroyed in the opposite order, so the engine
  // has stopped before the window ends, and the window ends before the device is deleted.
  std::optional<libostrel::kit::Device> device_;
  std::optional<libostrel::kit::Region> window_region_;
  std::thread engine_;
};

}  // namespace sample
