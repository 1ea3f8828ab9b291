// SampleDevice: the VM starting and stopping the device, and the driver's first register write.
#include "sample_device.h"

namespace sample {

// HDV calls these on its own threads.

void SampleDevice::OnStart(LibOstrelPciDev*, void* context) {
  auto* self = static_cast<SampleDevice*>(context);
  {
    std::lock_guard lock(self->mutex_);
    self->running_ = true;
  }
  self->starts_.fetch_add(1);
  self->Emit("start: the VM's processors are about to run; doorbells are accepted");
}

void SampleDevice::OnStop(LibOstrelPciDev*, void* context) {
  auto* self = static_cast<SampleDevice*>(context);
  {
    // Once stop returns the VM is halted: finish the job in flight, interrupt included, first.
    std::unique_lock lock(self->mutex_);
    self->running_ = false;
    self->state_changed_.wait(lock, [self] { return !self->pending_ && !self->engine_active_ && !self->signalling_; });
  }
  self->stops_.fetch_add(1);
  self->Emit("stop: no job in flight; doorbells are refused until the next start");
}

// The library runs this once, before it forwards the device's first intercepted write.
void SampleDevice::OnFirstWrite(LibOstrelPciDev*, void* context) {
  auto* self = static_cast<SampleDevice*>(context);
  self->first_writes_.fetch_add(1);
  self->Emit("first_write: a driver is writing to the registers");
}

}  // namespace sample
