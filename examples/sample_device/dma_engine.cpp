// SampleDevice: the engine thread, which runs the guest's copy jobs and signals their end by MSI.
#include <cstring>

#include "sample_device.h"
#include "sample_registers.h"

namespace sample {
namespace kit = libostrel::kit;
namespace {

std::string Describe(const char* what, kit::Status status) {
  return std::string(what) + " failed with status " + std::to_string(status.value()) + " (" + status.name() + ")";
}

}  // namespace

// The jobs run here rather than in the doorbell write, so the guest's vCPU is not held up by the
// copy: the doorbell returns at once and the guest learns of the end from the interrupt.
void SampleDevice::RunEngine() {
  std::unique_lock lock(mutex_);
  for (;;) {
    state_changed_.wait(lock, [this] { return pending_.has_value() || stopping_; });
    if (stopping_) return;
    const Job job = *pending_;
    pending_.reset();
    engine_active_ = true;
    const std::span<uint8_t> window = window_;
    lock.unlock();

    std::string failure;
    const bool succeeded = Execute(job, window, failure);
    if (!succeeded) Emit("job %u failed: %s", job.number, failure.c_str());

    // The job is over before its interrupt goes out: a driver that rings the next doorbell from
    // its interrupt handler must find the engine free.
    lock.lock();
    registers_.Set(reg::kStatus, succeeded ? kStatusDone : kStatusError);
    registers_.Set(reg::kIntStatus, registers_.Get(reg::kIntStatus) | (succeeded ? kIntJobDone : kIntJobError));
    jobs_finished_.fetch_add(1);
    engine_active_ = false;
    const bool signal = signalling_ = running_;
    lock.unlock();

    if (signal) {
      SignalCompletion(job, succeeded);
    } else {
      Emit("job %u ended after stop began: no MSI, the platform refuses interrupts from then on", job.number);
    }

    lock.lock();
    signalling_ = false;
    state_changed_.notify_all();  // a stop may be waiting for the job to be over
  }
}

bool SampleDevice::Execute(const Job& job, std::span<uint8_t> window, std::string& failure) const {
  if (window.empty()) {
    failure = "the BAR 2 window is not mapped";
    return false;
  }
  if (job.length == 0 || job.length > window.size()) {
    failure = "length " + std::to_string(job.length) + " is outside 1 to " + std::to_string(window.size());
    return false;
  }
  // A device may master the bus only when the driver allowed it in the command register.
  const auto command = device_->Config().Command();
  if (!command.ok() || !command->bus_master) {
    failure = "bus mastering is disabled in the command register";
    return false;
  }
  switch (job.command) {
    case kCommandCopy: return CopyByGuestMemoryCalls(job, window.first(job.length), failure);
    case kCommandCopyMapped: return CopyThroughApertures(job, window.first(job.length), failure);
    default: failure = "unknown command " + std::to_string(job.command); return false;
  }
}

// Copies with one library call per direction: HDV moves the bytes, no mapping is kept.
bool SampleDevice::CopyByGuestMemoryCalls(const Job& job, std::span<uint8_t> window, std::string& failure) const {
  const kit::GuestMemory memory = device_->Memory();
  if (const kit::Status read = memory.Read(job.source, window); !read.ok()) {
    failure = Describe("reading guest memory", read);
    return false;
  }
  if (const kit::Status written = memory.Write(job.destination, std::span<const uint8_t>(window)); !written.ok()) {
    failure = Describe("writing guest memory", written);
    return false;
  }
  Emit("job %u: copied %u bytes with LibOstrelPciDevReadGuestMemory/WriteGuestMemory", job.number, job.length);
  return true;
}

// Copies through mappings of both guest buffers, as a device that works on guest memory in place
// (rings, descriptors) would. The apertures are released when they go out of scope.
bool SampleDevice::CopyThroughApertures(const Job& job, std::span<uint8_t> window, std::string& failure) const {
  const auto source = device_->Memory().Map(job.source, job.length);
  if (!source.ok()) {
    failure = Describe("mapping the source", source.status());
    return false;
  }
  const auto destination = device_->Memory().Map(job.destination, job.length);
  if (!destination.ok()) {
    failure = Describe("mapping the destination", destination.status());
    return false;
  }
  std::memcpy(window.data(), source->bytes().data(), job.length);
  std::memcpy(destination->bytes().data(), window.data(), job.length);
  Emit("job %u: copied %u bytes through two guest-memory apertures", job.number, job.length);
  return true;
}

// The kit reads bus mastering and the MSI capability as one snapshot and sends the message the
// guest programmed, or nothing when the guest has not allowed it; the driver can always poll.
void SampleDevice::SignalCompletion(const Job& job, bool succeeded) {
  const kit::Status status = device_->Interrupts().Signal(0);
  const char* outcome = succeeded ? "done" : "failed";
  if (status.ok()) {
    interrupts_sent_.fetch_add(1);
    Emit("job %u %s; MSI sent", job.number, outcome);
    return;
  }
  const char* why = status.code() == kit::Code::KitBusMasterDisabled ? "bus mastering is off"
                    : status.code() == kit::Code::KitMsiDisabled     ? "MSI is disabled"
                                                                     : status.name();
  Emit("job %u %s; no MSI, %s: the driver has to poll the status register", job.number, outcome, why);
}

}  // namespace sample
