// SampleDevice: the BAR 0 register file, reached through the library's intercepted accesses.
#include <cstdio>
#include <cstring>
#include <string>

#include "sample_device.h"
#include "sample_registers.h"

namespace sample {
namespace {

uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
uint64_t WithLow(uint64_t value, uint32_t low) { return (value & 0xFFFFFFFF00000000ull) | low; }
uint64_t WithHigh(uint64_t value, uint32_t high) { return (value & 0xFFFFFFFFull) | uint64_t{high} << 32; }

}  // namespace

// Reads have no side effects, so any access of 1 to 8 bytes is assembled from the dwords it covers.
int32_t SampleDevice::OnRegisterRead(LibOstrelPciDev*, void* context, uint8_t bar_index, uint64_t offset,
                                     uint8_t* data, uint32_t length) {
  // The one callback record serves every BAR; only BAR 0 has registers.
  if (bar_index != kRegisterBar) {
    std::memset(data, 0, length);
    return 0;
  }
  auto* self = static_cast<SampleDevice*>(context);
  std::lock_guard lock(self->mutex_);
  for (uint32_t i = 0; i < length; ++i) {
    const uint64_t byte = offset + i;
    data[i] = static_cast<uint8_t>(self->ReadRegisterLocked(byte & ~uint64_t{3}) >> (8 * (byte & 3)));
  }
  return 0;
}

// Writes take effect per dword: an aligned dword, or an aligned qword as its low then high dword.
// Narrower or unaligned writes are dropped, as many devices do.
int32_t SampleDevice::OnRegisterWrite(LibOstrelPciDev*, void* context, uint8_t bar_index, uint64_t offset,
                                      const uint8_t* data, uint32_t length) {
  auto* self = static_cast<SampleDevice*>(context);
  std::string note;
  if (bar_index != kRegisterBar) {
    note = "ignored an intercepted write to BAR " + std::to_string(bar_index);
  } else if ((length == 4 || length == 8) && offset % length == 0) {
    uint32_t dwords[2] = {};
    std::memcpy(dwords, data, length);  // registers are little-endian, as is every HDV host
    std::lock_guard lock(self->mutex_);
    note = self->WriteRegisterLocked(offset, dwords[0]);
    if (length == 8) note += self->WriteRegisterLocked(offset + 4, dwords[1]);
  } else {
    note = "ignored a " + std::to_string(length) + "-byte register write at offset " + std::to_string(offset);
  }
  // Reported after the lock is released, since the sink may take its time, and before the
  // engine is woken, so that a doorbell's line comes before the lines of its job.
  if (!note.empty()) self->Emit("%s", note.c_str());
  self->state_changed_.notify_all();
  return 0;
}

uint32_t SampleDevice::ReadRegisterLocked(uint64_t offset) const {
  switch (offset) {
    case reg::kId: return kIdValue;
    case reg::kScratch: return scratch_;
    case reg::kStatus: return status_;
    case reg::kDmaSource: return Low(dma_source_);
    case reg::kDmaSourceHigh: return High(dma_source_);
    case reg::kDmaDestination: return Low(dma_destination_);
    case reg::kDmaDestinationHigh: return High(dma_destination_);
    case reg::kDmaLength: return dma_length_;
    case reg::kIntStatus: return int_status_;
    default: return 0;  // write-only and unassigned offsets read as zero
  }
}

std::string SampleDevice::WriteRegisterLocked(uint64_t offset, uint32_t value) {
  switch (offset) {
    case reg::kScratch: scratch_ = value; break;
    case reg::kDoorbell: return RingDoorbellLocked(value);
    case reg::kDmaSource: dma_source_ = WithLow(dma_source_, value); break;
    case reg::kDmaSourceHigh: dma_source_ = WithHigh(dma_source_, value); break;
    case reg::kDmaDestination: dma_destination_ = WithLow(dma_destination_, value); break;
    case reg::kDmaDestinationHigh: dma_destination_ = WithHigh(dma_destination_, value); break;
    case reg::kDmaLength: dma_length_ = value; break;
    case reg::kIntAck: int_status_ &= ~value; break;
    default: break;  // read-only and unassigned offsets ignore writes
  }
  return {};
}

std::string SampleDevice::RingDoorbellLocked(uint32_t command) {
  if (!running_) return "doorbell refused: the device is stopped";
  if (pending_ || engine_active_) return "doorbell refused: a job is still running";
  const Job job{++jobs_started_, command, dma_source_, dma_destination_, dma_length_};
  pending_ = job;  // the write handler wakes the engine once it has reported the doorbell
  status_ = kStatusBusy;
  char note[160];
  std::snprintf(note, sizeof note, "doorbell: job %u, command %u, %u bytes from 0x%llx to 0x%llx", job.number,
                job.command, job.length, static_cast<unsigned long long>(job.source),
                static_cast<unsigned long long>(job.destination));
  return note;
}

}  // namespace sample
