// NvmeDevice: configuration space, registration, life cycle, register accesses and the worker.
#include "nvme_device.h"

#include <chrono>
#include <cstring>
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include <libostrel/nvme/threaded_backend.h>

#include <limits>

#include "pci_function.h"

namespace nvme {

namespace kit = libostrel::kit;

namespace {

constexpr kit::Identity kIdentity = {
    .vendor_id = pci::kVendorId,
    .device_id = pci::kDeviceId,
    .revision_id = pci::kRevisionId,
    .base_class = pci::kBaseClass,
    .sub_class = pci::kSubClass,
    .prog_if = pci::kProgIf,
    .subsystem_vendor_id = pci::kSubsystemVendorId,
    .subsystem_id = pci::kSubsystemId,
};
constexpr kit::Bar kBars[] = {kit::Bar::Memory64(pci::kRegisterBar, pci::kRegisterBarSize)};
constexpr kit::MsixLayout kMsix = {.vectors = pci::kMsixVectors, .table_bar = pci::kRegisterBar,
                                   .table_offset = pci::kMsixTableOffset, .pba_bar = pci::kRegisterBar,
                                   .pba_offset = pci::kMsixPbaOffset};

// What a Function Level Reset leaves as it is: Device Control's Max_Payload_Size and the link's
// control register (PCI keeps link state across the reset).
constexpr uint8_t kDeviceControl = pci::kPciExpressOffset + kit::pci::express::kDeviceControl;
constexpr uint8_t kLinkControl = pci::kPciExpressOffset + kit::pci::express::kLinkControl;
constexpr kit::ConfigSpace::KeptBits kKeptAcrossFunctionReset[] = {
    {kDeviceControl, static_cast<uint8_t>(kit::pci::express::kDeviceControlMaxPayload)},
    {kLinkControl, 0xFF},
    {kLinkControl + 1, 0xFF},
};

// How long the worker looks for the next doorbell before it sleeps: longer than a real guest's
// round trip from an interrupt to its next commands (a Linux guest under QEMU's TCG took more
// than 50 us), since every sleep costs the guest a doorbell register write, an exit, to wake it.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);
// How often it reads the shadow doorbells meanwhile: each look is a guest-memory read where the
// page is not mapped.
constexpr auto kShadowLookInterval = std::chrono::microseconds(1);

void CpuRelax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Limits the registers and Identify can report: Number of Queues and CAP.MQES are 0's based, so
// neither can say zero, and a completion queue may only name a vector the MSI capability offers.
bool ReportableLimits(const ControllerConfig& config) {
  return config.io_queue_pairs >= 1 && config.max_queue_entries >= 2 && config.interrupt_vectors >= 1 &&
         config.interrupt_vectors <= pci::kMsiVectors;
}

}  // namespace

kit::Status NvmeDevice::CheckStorage(const StorageProperties& properties) {
  const bool offered = properties.block_size == 512 || properties.block_size == 4096;
  if (!offered || properties.block_count == 0 ||
      properties.block_count > std::numeric_limits<uint64_t>::max() / properties.block_size) {
    return kit::Code::KitStorageSize;
  }
  return {};
}

kit::Result<std::unique_ptr<NvmeDevice>> NvmeDevice::Create(void* hcs_system, const LibOstrelGuid& instance_id,
                                                            std::unique_ptr<StorageBackend> storage, Options options) {
  if (storage == nullptr) return kit::Code::InvalidArgument;
  // Storage in memory is quicker to copy on the worker than to hand to another thread.
  std::unique_ptr<AsyncStorageBackend> adapter;
  if (storage->bytes() != nullptr) {
    adapter = std::make_unique<InlineBackend>(*storage);
  } else {
    adapter = std::make_unique<ThreadedBackend>(*storage);
  }
  return CreateOver(hcs_system, instance_id, std::move(storage), std::move(adapter), std::move(options));
}

kit::Result<std::unique_ptr<NvmeDevice>> NvmeDevice::Create(void* hcs_system, const LibOstrelGuid& instance_id,
                                                            std::unique_ptr<AsyncStorageBackend> storage,
                                                            Options options) {
  if (storage == nullptr) return kit::Code::InvalidArgument;
  return CreateOver(hcs_system, instance_id, nullptr, std::move(storage), std::move(options));
}

kit::Result<std::unique_ptr<NvmeDevice>> NvmeDevice::CreateOver(void* hcs_system, const LibOstrelGuid& instance_id,
                                                                std::unique_ptr<StorageBackend> storage,
                                                                std::unique_ptr<AsyncStorageBackend> backend,
                                                                Options options) {
  if (!ReportableLimits(options.controller)) return kit::Code::InvalidArgument;
  if (const kit::Status checked = CheckStorage(backend->properties()); !checked.ok()) return checked;
  auto created = kit::Device::Create(hcs_system, pci::kClassId, instance_id);
  if (!created.ok()) return created.status();
  kit::Device device = std::move(created).value();

  const kit::ConfigSpace config = device.Config();
  kit::CapabilityChain capabilities;
  // Each step runs in order (a braced list is evaluated left to right); the first failure answers.
  for (const kit::Status status :
       {config.SetIdentity(kIdentity), config.DeclareBars(kBars), capabilities.AddMsi(pci::kMsiVectors),
        capabilities.AddPowerManagement(pci::kPowerManagementOffset, {.no_soft_reset = true}),
        capabilities.AddPciExpressEndpoint(pci::kPciExpressOffset, {.function_level_reset = true}),
        capabilities.AddMsix(pci::kMsixCapability, kMsix, kBars),
        config.Apply(capabilities), config.SetInterruptPin(0)}) {
    if (!status.ok()) return status;
  }

  options.controller.pci_vendor_id = pci::kVendorId;
  options.controller.pci_subsystem_vendor_id = pci::kSubsystemVendorId;
  std::unique_ptr<NvmeDevice> self(new NvmeDevice(std::move(device), std::move(storage), std::move(backend), options));
  if (const kit::Status status = self->device_.Register(*self); !status.ok()) return status;
  return self;
}

NvmeDevice::NvmeDevice(kit::Device device, std::unique_ptr<StorageBackend> storage,
                       std::unique_ptr<AsyncStorageBackend> backend, const Options& options)
    : device_(std::move(device)),
      storage_(std::move(storage)),
      backend_(std::move(backend)),
      memory_(device_.Memory(), options.map_queues),
      interrupts_(device_.Interrupts()),
      controller_(*backend_, memory_, interrupts_, clock_, options.controller, [this] { WakeWorker(); }),
      reset_watch_(device_.Config(), pci::kPciExpressOffset, [this] { ResetFunction(); }) {}

NvmeDevice::~NvmeDevice() {
  reset_watch_.Stop();
  StopWorker();
  controller_.Reset();  // its apertures go before the device does
}

void NvmeDevice::OnStart() {
  StopWorker();  // nothing to stop unless a start came without a stop
  controller_.Reset();
  // A run starts as a fresh function: every MSI-X vector masked, nothing pending from the last.
  (void)device_.Interrupts().ResetMsix();
  std::lock_guard lock(worker_mutex_);
  work_.store(false);
  stopping_.store(false);
  worker_ = std::thread([this] { RunWorker(); });
  reset_watch_.Start();
}

void NvmeDevice::OnStop() {
  // Commands in flight end with the pass the worker is in; the rest are dropped with the queues,
  // as when a machine loses power.
  reset_watch_.Stop();
  StopWorker();
  controller_.Reset();
}

// The controller goes back to its power-on state (the worker's pass in progress ends first, under
// the controller's lock), then the configuration registers to theirs, which clears Initiate
// Function Level Reset and, with bus mastering and MSI off, keeps the worker from guest memory
// until the guest enables the function again. The worker stays: the next doorbell finds a
// controller that is not ready, as after a power-on.
void NvmeDevice::ResetFunction() {
  controller_.Reset();
  (void)device_.Interrupts().ResetMsix();  // KitMsixAbsent, and nothing to do, on a function without MSI-X
  (void)device_.Config().ResetRegisters(kKeptAcrossFunctionReset);
  function_resets_.fetch_add(1);
}

void NvmeDevice::StopWorker() {
  std::thread worker;
  {
    std::lock_guard lock(worker_mutex_);
    stopping_.store(true);
    worker = std::move(worker_);
  }
  work_arrived_.notify_all();
  // Joined without the lock, which the worker takes to wait for work.
  if (worker.joinable()) worker.join();
}

void NvmeDevice::OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) {
  if (bar != pci::kRegisterBar) return;
  const uint64_t value = controller_.ReadRegister(offset, static_cast<uint32_t>(data.size()));
  std::memcpy(data.data(), &value, data.size());  // little-endian, like the guest
}

void NvmeDevice::OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) {
  if (bar != pci::kRegisterBar || data.size() > sizeof(uint64_t)) return;
  uint64_t value = 0;
  std::memcpy(&value, data.data(), data.size());
  if (controller_.WriteRegister(offset, static_cast<uint32_t>(data.size()), value)) WakeWorker();
}

void NvmeDevice::WakeWorker() {
  work_.store(true);
  if (!sleeping_.load()) return;  // awake: it takes the work on its next look
  // Taken so the notification cannot fall between the worker's test of work_ and its sleep.
  { std::lock_guard lock(worker_mutex_); }
  work_arrived_.notify_one();
}

bool NvmeDevice::BusMasterEnabled() const {
  const auto command = device_.Config().Command();
  return command.ok() && command->bus_master;
}

bool NvmeDevice::RunPass() {
  // Without bus mastering the function may not touch guest memory: the commands wait in their
  // queues until the guest allows it and rings again.
  if (!BusMasterEnabled()) {
    held_interrupt_due_.reset();  // no interrupt goes out either; the next doorbell runs a pass
    return false;
  }
  const bool ran = controller_.ProcessQueues();
  held_interrupt_due_ = controller_.HeldInterruptDue();
  return ran;
}

bool NvmeDevice::HeldInterruptDue(std::chrono::steady_clock::time_point now) const {
  return held_interrupt_due_ && now >= SteadyClock::FromMicroseconds(*held_interrupt_due_);
}

bool NvmeDevice::WaitForWork() {
  using Time = std::chrono::steady_clock;
  const bool shadow = controller_.shadow_doorbells();
  auto give_up = Time::now() + kSpinBeforeSleep;
  auto next_look = Time::now() + kShadowLookInterval;
  while (!work_.load() && !stopping_.load()) {
    const auto now = Time::now();
    if (now >= give_up) break;
    if ((shadow && now >= next_look) || HeldInterruptDue(now)) {
      if (RunPass()) give_up = now + kSpinBeforeSleep;  // the guest is busy: stay awake
      next_look = now + kShadowLookInterval;
    }
    CpuRelax();
  }
  if (!work_.load() && !stopping_.load()) {
    // Commands that came through the shadow doorbells while the events were armed are work.
    if (BusMasterEnabled() && !controller_.ArmDoorbellEvents()) return true;
    std::unique_lock lock(worker_mutex_);
    sleeping_.store(true);
    const auto woken = [this] { return work_.load() || stopping_.load(); };
    // An interrupt held back by coalescing goes out when due: the pass that follows raises it.
    if (held_interrupt_due_) {
      work_arrived_.wait_until(lock, SteadyClock::FromMicroseconds(*held_interrupt_due_), woken);
    } else {
      work_arrived_.wait(lock, woken);
    }
    sleeping_.store(false);
  }
  work_.store(false);
  return !stopping_.load();
}

void NvmeDevice::RunWorker() {
  while (WaitForWork()) RunPass();
}

}  // namespace nvme
