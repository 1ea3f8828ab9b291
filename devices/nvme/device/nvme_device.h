// NvmeDevice: the NVMe controller core presented as a PCI function through the device kit.
#pragma once

#include <libostrel/kit/kit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <libostrel/nvme/async_storage_backend.h>
#include <libostrel/nvme/device_options.h>
#include <libostrel/nvme/storage_backend.h>

#include "controller.h"
#include "function_reset_watch.h"
#include "kit_guest_port.h"

namespace nvme {

// The function the guest sees: class 01:08:02, BAR 0/1 a 64-bit memory BAR of 16 KiB with the
// controller's registers (intercepted, answered by the core), MSI at 0x40 with 8 vectors, Power
// Management, PCI Express with Function Level Reset, and MSI-X at 0xC0 with 8 entries (table at
// BAR 0 + 0x2000, PBA at + 0x3000, served by the kit).
//
// Threads: register accesses arrive on HDV's threads and go straight to the core; a doorbell,
// or the storage ending a request (on the backend's thread), wakes the worker thread, which runs
// the queues, so the guest's vCPU is not held up by a command. After a pass the worker looks for more work for a short while before it sleeps, so
// a guest that answers each completion with its next command (queue depth 1) finds it awake
// and its doorbell costs an atomic store, not a wake-up. While the guest keeps shadow
// doorbells, the worker also reads them as it looks, and only before sleeping asks the guest
// (by the event indexes) to ring the registers again: a guest submitting while the worker is
// awake writes no register at all. Start resets the controller and starts the worker; Stop ends
// the worker (after the pass it is in) and resets the controller, which releases its apertures.
// A third thread, the FunctionResetWatch, runs while the VM does and answers a Function Level
// Reset the guest asks for.
class NvmeDevice final : public libostrel::kit::Model {
 public:
  using Options = DeviceOptions;

  // Creates the library device, lays out its configuration space and registers it with HDV. The
  // namespace is `storage`'s blocks; a null storage is an invalid argument, one whose size or
  // block size the controller cannot serve Code::KitStorageSize.
  static libostrel::kit::Result<std::unique_ptr<NvmeDevice>> Create(void* hcs_system, const LibOstrelGuid& instance_id,
                                                                    std::unique_ptr<StorageBackend> storage,
                                                                    Options options = {});
  static libostrel::kit::Result<std::unique_ptr<NvmeDevice>> Create(void* hcs_system, const LibOstrelGuid& instance_id,
                                                                    std::unique_ptr<AsyncStorageBackend> storage,
                                                                    Options options = {});
  // Whether the controller can serve storage of these properties: Success or Code::KitStorageSize.
  static libostrel::kit::Status CheckStorage(const StorageProperties& properties);
  // Only once HDV can no longer call the device (the VM powered off).
  ~NvmeDevice() override;

  libostrel::kit::Device& device() { return device_; }
  StorageBackend* storage() { return storage_.get(); }
  AsyncStorageBackend& backend() { return *backend_; }
  uint64_t block_count() const { return controller_.block_count(); }
  uint32_t block_size() const { return controller_.block_size(); }
  uint32_t shutdowns() const { return controller_.shutdowns(); }
  // Function Level Resets the guest asked for and the function completed, since creation.
  uint32_t function_resets() const { return function_resets_.load(); }
  uint64_t exceptions_caught() const { return device_.exceptions_caught(); }

  void OnStart() override;
  void OnStop() override;
  void OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) override;
  void OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) override;

 private:
  NvmeDevice(libostrel::kit::Device device, std::unique_ptr<StorageBackend> storage,
             std::unique_ptr<AsyncStorageBackend> backend, const Options& options);
  static libostrel::kit::Result<std::unique_ptr<NvmeDevice>> CreateOver(void* hcs_system,
                                                                        const LibOstrelGuid& instance_id,
                                                                        std::unique_ptr<StorageBackend> storage,
                                                                        std::unique_ptr<AsyncStorageBackend> backend,
                                                                        Options options);
  void RunWorker();
  // A Function Level Reset, on the watch's thread.
  void ResetFunction();
  // One pass over the queues; false when nothing ran.
  bool RunPass();
  // Whether an interrupt held back by coalescing is due by now (the worker's own record).
  bool HeldInterruptDue(std::chrono::steady_clock::time_point now) const;
  // False once the worker is to stop.
  bool WaitForWork();
  void WakeWorker();
  void StopWorker();
  bool BusMasterEnabled() const;

  libostrel::kit::Device device_;
  // The storage: the author's synchronous backend and the adapter over it, or the author's
  // asynchronous backend alone. Both outlive the controller, which waits for its requests.
  std::unique_ptr<StorageBackend> storage_;
  std::unique_ptr<AsyncStorageBackend> backend_;
  KitGuestMemory memory_;
  KitInterrupts interrupts_;
  SteadyClock clock_;
  Controller controller_;

  // A plain flag rather than a stop token: mingw-w64's C++ runtime can miss the wake-up that
  // ends a stop-token wait, which would leave the worker's join waiting for ever.
  // work_ and sleeping_ are set without the lock (a doorbell only takes it to wake a sleeping
  // worker): a doorbell stores work_ and then reads sleeping_, the worker stores sleeping_ and
  // then reads work_, so one of them always sees the other.
  std::mutex worker_mutex_;  // guards the sleep on work_arrived_ and the worker's start and end
  std::condition_variable work_arrived_;
  std::atomic<bool> work_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  // Worker thread only: when the interrupt coalescing holds back falls due, as of the last pass.
  std::optional<uint64_t> held_interrupt_due_;

  std::atomic<uint32_t> function_resets_{0};
  // Declared last: its thread calls ResetFunction, which uses every member above.
  FunctionResetWatch reset_watch_;
};

}  // namespace nvme
