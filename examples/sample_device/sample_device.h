// SampleDevice: an emulated PCI DMA copy engine, written against the public libostrel interface.
#pragma once

#include <libostrel/libostrel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace sample {

// Receives one line per thing the device does. Called from HDV's threads and from the
// device's engine thread, so it must be safe to call from several threads at once.
using EventSink = std::function<void(const std::string& line)>;

// The function the guest sees:
// - BAR 0 (4 KiB): registers, intercepted and answered by the register file (sample_registers.h).
// - BAR 2 (64 KiB): a window of library-owned memory shared with the guest; the engine copies
//   through it, so after a job it holds the bytes just copied.
// - MSI: one vector, raised when a job ends, with the address and data the guest programmed.
// The guest fills the DMA registers and writes a command to the doorbell; the engine thread runs
// the job, updates status and interrupt status, and signals the MSI.
class SampleDevice {
 public:
  struct Observed {
    uint32_t starts;
    uint32_t stops;
    uint32_t first_writes;
    uint32_t jobs_finished;
  };

  // Creates the device object and sets its identity, BARs and callbacks. On failure answers
  // null and stores the library's status in *status (when given).
  static std::unique_ptr<SampleDevice> Create(void* hcs_system, const LibOstrelGuid& instance_id, EventSink sink,
                                              LibOstrelStatus* status = nullptr);
  // Stops the engine, then deletes the device, which ends the BAR 2 window. Only once HDV can no
  // longer call the device (after the VM powered off).
  ~SampleDevice();
  SampleDevice(const SampleDevice&) = delete;
  SampleDevice& operator=(const SampleDevice&) = delete;

  // Registers with HDV (on_registered adds the MSI capability), then backs BAR 2 with the window.
  LibOstrelStatus Register();

  // The host's view of the BAR 2 window; null before Register succeeded.
  const uint8_t* window() const;
  Observed observed() const;

 private:
  struct Job {
    uint32_t number;
    uint32_t command;
    uint64_t source;
    uint64_t destination;
    uint32_t length;
  };

  explicit SampleDevice(EventSink sink);

  // config_layout.cpp: what the configuration space says about the function.
  LibOstrelStatus ConfigureIdentityAndBars();
  static void OnRegistered(LibOstrelPciDev* device, void* context, uint8_t* config_space);
  static void OnUnregistered(LibOstrelPciDev* device, void* context);

  // life_cycle.cpp: the VM starting and stopping, and the driver's first register write.
  static void OnStart(LibOstrelPciDev* device, void* context);
  static void OnStop(LibOstrelPciDev* device, void* context);
  static void OnFirstWrite(LibOstrelPciDev* device, void* context);

  // register_file.cpp: BAR 0 accesses.
  static int32_t OnRegisterRead(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                                uint8_t* data, uint32_t length);
  static int32_t OnRegisterWrite(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                                 const uint8_t* data, uint32_t length);
  uint32_t ReadRegisterLocked(uint64_t offset) const;
  // Answers a note for the event sink, or an empty string.
  std::string WriteRegisterLocked(uint64_t offset, uint32_t value);
  std::string RingDoorbellLocked(uint32_t command);

  // dma_engine.cpp: the engine thread and its jobs.
  void RunEngine(std::stop_token stop);
  bool Execute(const Job& job, uint8_t* window, std::string& failure) const;
  bool CopyByGuestMemoryCalls(const Job& job, uint8_t* window, std::string& failure) const;
  bool CopyThroughApertures(const Job& job, uint8_t* window, std::string& failure) const;
  void SignalCompletion(const Job& job, bool succeeded);

  void Emit(const char* format, ...) const
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  const EventSink sink_;
  LibOstrelPciDev* device_ = nullptr;

  std::atomic<uint32_t> starts_{0};
  std::atomic<uint32_t> stops_{0};
  std::atomic<uint32_t> first_writes_{0};
  std::atomic<uint32_t> jobs_finished_{0};

  // The device state below is shared by HDV's threads (register accesses, start, stop), the
  // engine thread and the owner's thread; mutex_ guards all of it.
  mutable std::mutex mutex_;
  std::condition_variable_any state_changed_;
  uint8_t* window_ = nullptr;
  bool running_ = false;        // between start and stop
  bool engine_active_ = false;  // a job is taken and its result not yet in the registers
  bool signalling_ = false;     // its interrupt is on its way to the guest
  std::optional<Job> pending_;
  uint32_t jobs_started_ = 0;
  uint32_t scratch_ = 0;
  uint32_t status_ = 0;
  uint32_t int_status_ = 0;
  uint64_t dma_source_ = 0;
  uint64_t dma_destination_ = 0;
  uint32_t dma_length_ = 0;

  // Last, so it starts after the state it uses exists; the destructor joins it before deletion.
  std::jthread engine_;
};

}  // namespace sample
