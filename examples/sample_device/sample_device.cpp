// SampleDevice: creation, registration, the life-cycle callbacks and the event sink.
#include "sample_device.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "sample_registers.h"

namespace sample {
namespace kit = libostrel::kit;
namespace {

// Identifies the kind of device to HDV; every sample device shares it, each has its own instance ID.
constexpr LibOstrelGuid kSampleClassId = {0x5a3d0e57, 0xd3a0, 0x4c0e, {0x9b, 0x1e, 0x0e, 0x57, 0xd3, 0xa0, 0x00, 0x01}};

// The function as the guest enumerates it.
kit::Status Configure(const kit::ConfigSpace& config) {
  const kit::Identity identity{kVendorId,  kDeviceId, kRevisionId,        kClassBase,
                               kClassSub,  0,         kSubsystemVendorId, kSubsystemId};
  const kit::Bar bars[] = {kit::Bar::Memory32(kRegisterBar, kRegisterBarSize),
                           kit::Bar::Memory32(kWindowBar, kWindowBarSize, /*prefetchable=*/true)};
  kit::CapabilityChain capabilities;
  kit::Status status = config.SetIdentity(identity);
  if (status.ok()) status = config.SetInterruptPin(0);  // MSI only
  if (status.ok()) status = config.DeclareBars(bars);
  if (status.ok()) status = capabilities.AddMsi(/*vectors=*/1);
  if (status.ok()) status = config.Apply(capabilities);
  return status;
}

}  // namespace

SampleDevice::SampleDevice(EventSink sink)
    : sink_(std::move(sink)), engine_([this] { RunEngine(); }) {
  std::lock_guard lock(mutex_);  // the engine thread is already running
  DeclareRegisters();
}

std::unique_ptr<SampleDevice> SampleDevice::Create(void* hcs_system, const LibOstrelGuid& instance_id, EventSink sink,
                                                   kit::Status* status) {
  std::unique_ptr<SampleDevice> self(new SampleDevice(std::move(sink)));
  auto created = kit::Device::Create(hcs_system, kSampleClassId, instance_id);
  kit::Status result = created.status();
  if (created.ok()) {
    self->device_.emplace(std::move(created).value());
    result = Configure(self->device_->Config());
  }
  if (status != nullptr) *status = result;
  if (!result.ok()) return nullptr;
  self->Emit("created: vendor 0x%04x device 0x%04x, BAR 0 registers, BAR 2 window, MSI at 0x%02x", kVendorId,
             kDeviceId, kMsiOffset);
  return self;
}

// The engine stops first; then the members go in reverse order: the window ends, then the device
// is deleted.
SampleDevice::~SampleDevice() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  state_changed_.notify_all();
  engine_.join();
}

kit::Status SampleDevice::Register() {
  if (const kit::Status status = device_->Register(*this); !status.ok()) return status;
  // The window needs the HDV device instance, so it is made after registration.
  auto region = device_->MapRegion(kWindowBar, 0, kWindowBarSize);
  if (!region.ok()) return region.status();
  {
    std::lock_guard lock(mutex_);
    window_ = region->bytes();
  }
  window_region_.emplace(std::move(region).value());
  Emit("registered; BAR 2 window of %llu KiB at host address %p", static_cast<unsigned long long>(kWindowBarSize / 1024),
       static_cast<const void*>(window()));
  return kit::Code::Success;
}

const uint8_t* SampleDevice::window() const {
  std::lock_guard lock(mutex_);
  return window_.data();
}

SampleDevice::Observed SampleDevice::observed() const {
  return {starts_.load(), stops_.load(), first_writes_.load(), jobs_finished_.load(), interrupts_sent_.load()};
}

void SampleDevice::OnRegistered(kit::ConfigImage) { Emit("on_registered: HDV accepted the device"); }

void SampleDevice::OnUnregistered() { Emit("on_unregistered: the device is being deleted"); }

// HDV calls start and stop on its own threads.
void SampleDevice::OnStart() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    registers_.Reset();  // each boot's driver finds the registers as a fresh function has them
  }
  starts_.fetch_add(1);
  Emit("start: the VM's processors are about to run; doorbells are accepted");
}

// Once stop returns the VM is halted, so the job in flight is finished first. The platform
// refuses interrupts from the moment stop begins: that job ends without its MSI, and its result
// stays in the status registers (reset at the next start).
void SampleDevice::OnStop() {
  bool job_in_flight = false;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    job_in_flight = pending_ || engine_active_ || signalling_;
  }
  if (job_in_flight) Emit("stop: waiting for the job in flight to end");
  {
    std::unique_lock lock(mutex_);
    state_changed_.wait(lock, [this] { return !pending_ && !engine_active_ && !signalling_; });
  }
  // Once this returns the kit writes the declared BARs back: where the platform forwards the
  // guest's BAR writes, the image holds the addresses the guest assigned, and the next power-on
  // must report the sizing masks again.
  stops_.fetch_add(1);
  Emit("stop: no job in flight; doorbells are refused until the next start");
}

// The library runs this once in the device's life, before it forwards the first intercepted write.
void SampleDevice::OnFirstWrite() {
  first_writes_.fetch_add(1);
  Emit("first_write: a driver is writing to the registers");
}

void SampleDevice::Emit(const char* format, ...) const {
  if (!sink_) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink_(line);
}

}  // namespace sample
