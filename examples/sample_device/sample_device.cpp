// SampleDevice: creation, registration, deletion and the event sink.
#include "sample_device.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "sample_registers.h"

namespace sample {
namespace {

// Identifies the kind of device to HDV; every sample device shares it, each has its own instance ID.
constexpr LibOstrelGuid kSampleClassId = {0x5a3d0e57, 0xd3a0, 0x4c0e, {0x9b, 0x1e, 0x0e, 0x57, 0xd3, 0xa0, 0x00, 0x01}};

}  // namespace

SampleDevice::SampleDevice(EventSink sink)
    : sink_(std::move(sink)), engine_([this](std::stop_token stop) { RunEngine(stop); }) {}

std::unique_ptr<SampleDevice> SampleDevice::Create(void* hcs_system, const LibOstrelGuid& instance_id, EventSink sink,
                                                   LibOstrelStatus* status) {
  std::unique_ptr<SampleDevice> self(new SampleDevice(std::move(sink)));
  LibOstrelStatus result = LibOstrelNewPciDev(&self->device_, hcs_system, &kSampleClassId, &instance_id);
  // Success without a device means the library ran out of memory; no status names that, and
  // without a device there is nothing HDV could be offered either.
  if (result == LibOstrelStatusSuccess && self->device_ == nullptr) result = LibOstrelStatusDeviceHostUnavailable;
  if (result == LibOstrelStatusSuccess) result = self->ConfigureIdentityAndBars();
  if (result == LibOstrelStatusSuccess) {
    // One record serves every intercepted BAR; only BAR 0 is intercepted here, since BAR 2 is
    // served from the window once it is mapped.
    result = LibOstrelPciDevMMIOIoRegionOpRegister(self->device_, kRegisterBar, &OnRegisterWrite, &OnRegisterRead,
                                                   self.get());
  }
  if (result == LibOstrelStatusSuccess) {
    result = LibOstrelPciDevLifeCycleOpRegister(self->device_, &OnStart, &OnFirstWrite, &OnStop, self.get());
  }
  if (status != nullptr) *status = result;
  if (result != LibOstrelStatusSuccess) return nullptr;
  self->Emit("created: vendor 0x%04x device 0x%04x, BAR 0 registers, BAR 2 window", kVendorId, kDeviceId);
  return self;
}

SampleDevice::~SampleDevice() {
  // No job may touch the device once it is deleted.
  engine_.request_stop();
  if (engine_.joinable()) engine_.join();
  if (device_ != nullptr) LibOstrelDeletePciDev(device_);
}

LibOstrelStatus SampleDevice::Register() {
  LibOstrelRegisterDesc desc{};
  desc.size = sizeof desc;
  desc.value = 1;
  desc.on_registered = &OnRegistered;
  desc.on_unregistered = &OnUnregistered;
  LibOstrelStatus status = LibOstrelPciDevRegister(device_, &desc, this);
  if (status != LibOstrelStatusSuccess) return status;

  // The window needs the HDV device instance, so it is made after registration. The region is
  // the library's: it stays mapped until the device is deleted.
  void* window = nullptr;
  status = LibOstrelPciDevMMIOMemRegionCreate(device_, kWindowBar, kWindowBarSize, &window);
  if (status != LibOstrelStatusSuccess) return status;
  {
    std::lock_guard lock(mutex_);
    window_ = static_cast<uint8_t*>(window);
  }
  Emit("registered; BAR 2 window of %llu KiB at host address %p", static_cast<unsigned long long>(kWindowBarSize / 1024),
       window);
  return LibOstrelStatusSuccess;
}

const uint8_t* SampleDevice::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

SampleDevice::Observed SampleDevice::observed() const {
  return {starts_.load(), stops_.load(), first_writes_.load(), jobs_finished_.load()};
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
