// The host handlers that both legs of the intercepted-access benchmarks run: an empty pair
// and a small register file in the manner of a sample device.
#pragma once

#include <cstdint>

#include "libostrel/libostrel.h"

namespace libostrel::bench {

// A device's register block: what the realistic handlers read and update.
struct RegisterFile {
  uint32_t control = 0;
  uint32_t status = 0;
  uint32_t doorbell_count = 0;
  uint32_t scratch = 0;
  uint64_t dma_address = 0;
};

// Register offsets within BAR 0 that the benchmark cycles through.
inline constexpr uint64_t kControlOffset = 0x00;
inline constexpr uint64_t kStatusOffset = 0x04;
inline constexpr uint64_t kDoorbellOffset = 0x08;
inline constexpr uint64_t kScratchOffset = 0x0C;
inline constexpr uint64_t kAccessOffsets[4] = {kControlOffset, kStatusOffset, kDoorbellOffset, kScratchOffset};

// Defined out of line in their own file, so neither leg can inline them into its glue.
int32_t EmptyRead(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset, uint8_t* data,
                  uint32_t length);
int32_t EmptyWrite(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                   const uint8_t* data, uint32_t length);
// context is a RegisterFile.
int32_t RegisterFileRead(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                         uint8_t* data, uint32_t length);
int32_t RegisterFileWrite(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                          const uint8_t* data, uint32_t length);

}  // namespace libostrel::bench
