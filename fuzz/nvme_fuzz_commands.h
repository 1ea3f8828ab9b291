// TakeCommand: a submission entry from the fuzzer's bytes, steered often enough to reach the data paths.
#pragma once

#include <cstdint>

#include "commands.h"
#include "fuzz_input.h"

namespace libostrel::fuzzing {

// Any content at all, with what a steering byte asks for put right: addresses inside guest RAM,
// namespace 1, an opcode the queue offers, no fused or SGL flags, a few blocks inside the
// namespace (so that reads and writes move data).
inline nvme::SubmissionEntry TakeCommand(FuzzInput& input, bool admin, uint64_t ram_bytes, uint64_t namespace_bytes) {
  static constexpr uint8_t kAdminOpcodes[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0C};
  static constexpr uint8_t kIoOpcodes[] = {0x00, 0x01, 0x02, 0x08, 0x09};
  auto entry = input.Take<nvme::SubmissionEntry>();
  const auto steer = input.Take<uint8_t>();
  if (steer & 1) entry.prp1 %= ram_bytes;
  if (steer & 2) entry.prp2 %= ram_bytes;
  if (steer & 4) entry.nsid = 1;
  if (steer & 8) {
    entry.opcode = admin ? kAdminOpcodes[entry.opcode % sizeof kAdminOpcodes] : kIoOpcodes[entry.opcode % sizeof kIoOpcodes];
  }
  if (steer & 16) entry.flags = 0;
  if (steer & 32) entry.cdw12 &= 0x3F, entry.cdw11 = 0, entry.cdw10 %= namespace_bytes / 512;
  return entry;
}

}  // namespace libostrel::fuzzing
