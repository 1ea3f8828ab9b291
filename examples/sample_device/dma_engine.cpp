// SampleDevice: the engine thread, which runs the guest's copy jobs and signals their end by MSI.
#include <cstdio>
#include <cstring>

#include "guest_aperture.h"
#include "sample_device.h"
#include "sample_registers.h"

namespace sample {
namespace {

std::string Describe(const char* what, LibOstrelStatus status) {
  return std::string(what) + " failed with status " + std::to_string(status);
}

}  // namespace

// The jobs run here rather than in the doorbell write, so the guest's vCPU is not held up by the
// copy: the doorbell returns at once and the guest learns of the end from the interrupt.
void SampleDevice::RunEngine(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (state_changed_.wait(lock, stop, [this] { return pending_.has_value(); })) {
    const Job job = *pending_;
    pending_.reset();
    engine_active_ = true;
    uint8_t* const window = window_;
    lock.unlock();

    std::string failure;
    const bool succeeded = Execute(job, window, failure);
    if (!succeeded) Emit("job %u failed: %s", job.number, failure.c_str());

    // The job is over before its interrupt goes out: a driver that rings the next doorbell
    // from its interrupt handler must find the engine free.
    lock.lock();
    status_ = succeeded ? kStatusDone : kStatusError;
    int_status_ |= succeeded ? kIntJobDone : kIntJobError;
    engine_active_ = false;
    signalling_ = true;
    jobs_finished_.fetch_add(1);
    lock.unlock();

    SignalCompletion(job, succeeded);

    lock.lock();
    signalling_ = false;
    state_changed_.notify_all();  // a stop may be waiting for the interrupt to be out
  }
}

bool SampleDevice::Execute(const Job& job, uint8_t* window, std::string& failure) const {
  if (window == nullptr) {
    failure = "the BAR 2 window is not mapped";
    return false;
  }
  if (job.length == 0 || job.length > kWindowBarSize) {
    failure = "length " + std::to_string(job.length) + " is outside 1 to " + std::to_string(kWindowBarSize);
    return false;
  }
  // A device may master the bus only when the driver allowed it in the command register.
  uint16_t command = 0;
  LibOstrelPciDevGetConfigWord(device_, cfg::kCommand, &command);
  if ((command & cfg::kCommandBusMaster) == 0) {
    failure = "bus mastering is disabled in the command register";
    return false;
  }
  switch (job.command) {
    case kCommandCopy: return CopyByGuestMemoryCalls(job, window, failure);
    case kCommandCopyMapped: return CopyThroughApertures(job, window, failure);
    default: failure = "unknown command " + std::to_string(job.command); return false;
  }
}

// Copies with one library call per direction: HDV moves the bytes, no mapping is kept.
bool SampleDevice::CopyByGuestMemoryCalls(const Job& job, uint8_t* window, std::string& failure) const {
  LibOstrelStatus status = LibOstrelPciDevReadGuestMemory(device_, job.source, job.length, window);
  if (status != LibOstrelStatusSuccess) {
    failure = Describe("reading guest memory", status);
    return false;
  }
  status = LibOstrelPciDevWriteGuestMemory(device_, job.destination, job.length, window);
  if (status != LibOstrelStatusSuccess) {
    failure = Describe("writing guest memory", status);
    return false;
  }
  Emit("job %u: copied %u bytes with LibOstrelPciDevReadGuestMemory/WriteGuestMemory", job.number, job.length);
  return true;
}

// Copies through mappings of both guest buffers, as a device that works on guest memory in place
// (rings, descriptors) would.
bool SampleDevice::CopyThroughApertures(const Job& job, uint8_t* window, std::string& failure) const {
  const GuestAperture source(device_, job.source, job.length);
  if (source.data() == nullptr) {
    failure = Describe("mapping the source", source.status());
    return false;
  }
  const GuestAperture destination(device_, job.destination, job.length);
  if (destination.data() == nullptr) {
    failure = Describe("mapping the destination", destination.status());
    return false;
  }
  std::memcpy(window, source.data(), job.length);
  std::memcpy(destination.data(), window, job.length);
  Emit("job %u: copied %u bytes through two guest-memory apertures", job.number, job.length);
  return true;
}

void SampleDevice::SignalCompletion(const Job& job, bool succeeded) {
  uint16_t control = 0;
  LibOstrelPciDevGetConfigWord(device_, msi::kMessageControl, &control);
  if ((control & msi::kControlEnable) == 0) {
    Emit("job %u ended; MSI is disabled, so the driver has to poll the status register", job.number);
    return;
  }
  // The address and data are whatever the driver programmed into the capability.
  uint64_t address = 0;
  uint32_t data = 0;
  LibOstrelPciDevGetMsiInterruptInfo(device_, &address, &data);
  // Reported first: once the interrupt is in, the driver may already be reading the result.
  Emit("job %u %s; MSI to 0x%llx with data 0x%x", job.number, succeeded ? "done" : "failed",
       static_cast<unsigned long long>(address), data);
  const LibOstrelStatus status = LibOstrelPciDevDeliverMsiInterrupt(device_, address, data);
  if (status != LibOstrelStatusSuccess) Emit("job %u: HDV refused the MSI (status %d)", job.number, status);
}

}  // namespace sample
