// SampleDevice: the BAR 0 register file, a register map behind the intercepted accesses.
#include <cstdio>

#include "sample_device.h"
#include "sample_registers.h"

namespace sample {
namespace kit = libostrel::kit;

// Any access of 1 to 8 bytes at any offset is answered by the map's rule: split by register,
// unassigned bytes read as all ones and take no writes.
void SampleDevice::DeclareRegisters() {
  using kit::Access;
  const kit::Register registers[] = {
      {reg::kId, 4, kIdValue, Access::ReadOnly, nullptr, nullptr},
      {reg::kScratch, 4, 0, Access::ReadWrite, nullptr, nullptr},
      {reg::kStatus, 4, 0, Access::ReadOnly, nullptr, nullptr},
      {reg::kDoorbell, 4, 0, Access::WriteOnly, nullptr,
       [this](const kit::RegisterWrite& write, uint64_t) { RingDoorbellLocked(static_cast<uint32_t>(write.value)); }},
      {reg::kDmaSource, 8, 0, Access::ReadWrite, nullptr, nullptr},
      {reg::kDmaDestination, 8, 0, Access::ReadWrite, nullptr, nullptr},
      {reg::kDmaLength, 4, 0, Access::ReadWrite, nullptr, nullptr},
      {reg::kIntStatus, 4, 0, Access::ReadOnly, nullptr, nullptr},
      {reg::kIntAck, 4, 0, Access::WriteOnly, nullptr,
       [this](const kit::RegisterWrite& write, uint64_t) {
         registers_.Set(reg::kIntStatus, registers_.Get(reg::kIntStatus) & ~write.value);
       }},
  };
  for (const kit::Register& r : registers) (void)registers_.Declare(r);  // a fixed, checked layout
}

void SampleDevice::OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) {
  if (bar != kRegisterBar) return;  // the one callback record serves every BAR; the kit answers all ones
  std::lock_guard lock(mutex_);
  registers_.Read(offset, data);
}

void SampleDevice::OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) {
  if (bar != kRegisterBar) {
    Emit("ignored an intercepted write to BAR %u", bar);
    return;
  }
  std::string note;
  {
    std::lock_guard lock(mutex_);
    registers_.Write(offset, data);
    note.swap(doorbell_note_);
  }
  // Reported after the lock is released, since the sink may take its time, and before the
  // engine is woken, so that a doorbell's line comes before the lines of its job.
  if (!note.empty()) Emit("%s", note.c_str());
  state_changed_.notify_all();
}

// The doorbell's hook, run inside the register write with mutex_ held.
void SampleDevice::RingDoorbellLocked(uint32_t command) {
  if (!running_) {
    doorbell_note_ = "doorbell refused: the device is stopped";
    return;
  }
  if (pending_ || engine_active_) {
    doorbell_note_ = "doorbell refused: a job is still running";
    return;
  }
  const Job job{++jobs_started_, command, registers_.Get(reg::kDmaSource), registers_.Get(reg::kDmaDestination),
                static_cast<uint32_t>(registers_.Get(reg::kDmaLength))};
  pending_ = job;  // the write handler wakes the engine once it has reported the doorbell
  registers_.Set(reg::kStatus, kStatusBusy);
  char note[160];
  std::snprintf(note, sizeof note, "doorbell: job %u, command %u, %u bytes from 0x%llx to 0x%llx", job.number,
                job.command, job.length, static_cast<unsigned long long>(job.source),
                static_cast<unsigned long long>(job.destination));
  doorbell_note_ = note;
}

}  // namespace sample
