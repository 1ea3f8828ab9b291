// CopyJob: one DMA job as the guest driver runs it, and the checks of its result.
#pragma once

#include <cstdint>

#include "guest_driver.h"
#include "sample_device.h"
#include "transcript.h"

namespace demo {

struct CopyJob {
  const char* name;
  uint32_t command;  // sample::kCommandCopy or sample::kCommandCopyMapped
  uint64_t source;
  uint64_t destination;
  uint32_t length;
  uint8_t seed;  // of the pattern the guest writes at the source
};

// The MSI message the guest driver programs, and how long it waits for one before giving up.
inline constexpr uint64_t kMsiAddress = 0xFEE00000;
inline constexpr uint32_t kMsiData = 0x41;
inline constexpr uint32_t kInterruptWaitMs = 10000;

// Writes a pattern at the source, starts the job through the doorbell, waits for interrupt number
// interrupt_index (counting from 0), then checks the interrupt, the registers, the destination in
// guest RAM and the BAR 2 window, and acknowledges. Answers false when no interrupt came.
bool RunCopyJob(Transcript& transcript, const GuestDriver& guest, HDV_DEVICE device, const CopyJob& job,
                uint32_t interrupt_index);

}  // namespace demo
