// CopyJob: a DMA job from the guest driver's side, from the pattern to the acknowledged interrupt.
#include "copy_job.h"

#include <vector>

#include "sample_registers.h"

namespace demo {
namespace {

// Byte i is seed + i * 7 + (i >> 8), cut to 8 bits. Without the last term the bytes would repeat
// every 256, as 7 * 256 is a multiple of 256, and a copy shifted by a page would still match. With
// seed 0x11, byte 0 is 0x11, byte 1 is 0x18 and byte 256 is 0x12.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// Only a missing interrupt ends the job early; any other failed check is tallied in the transcript
// and the answer is still true. interrupt_index has to equal the number of interrupts already
// received, because the wait is for a running total.
bool RunCopyJob(Transcript& t, const GuestDriver& guest, HDV_DEVICE device, const CopyJob& job,
                uint32_t interrupt_index) {
  using namespace sample;
  const std::vector<uint8_t> pattern = Pattern(job.length, job.seed);
  t.Guest("job %u, %s: a %u-byte pattern at 0x%llx, to be copied to 0x%llx", interrupt_index + 1, job.name,
          job.length, Ull(job.source), Ull(job.destination));
  t.Guest("  DMA source, destination and length programmed; doorbell <- %u", job.command);
  // The source must hold the pattern before the doorbell is written, since the engine may start
  // reading at once.
  HdvSimGuestRamWrite(job.source, job.length, pattern.data());
  guest.WriteRegister64(reg::kDmaSource, job.source);
  guest.WriteRegister64(reg::kDmaDestination, job.destination);
  guest.WriteRegister(reg::kDmaLength, job.length);
  // Written last, so that the addresses and length are in place when the job starts.
  guest.WriteRegister(reg::kDoorbell, job.command);

  // The doorbell returned at once; the engine thread copies, then signals the MSI.
  if (!t.Check(HdvSimWaitForInterrupts(interrupt_index + 1, kInterruptWaitMs) == 0,
               "interrupt %u arrived", interrupt_index + 1)) {
    return false;
  }
  HDV_DEVICE from = nullptr;
  uint64_t address = 0;
  uint32_t data = 0;
  HdvSimInterruptAt(interrupt_index, &from, &address, &data);
  t.Check(from == device && address == kMsiAddress && data == kMsiData,
          "it came from the device, to the programmed address 0x%llx with data 0x%x", Ull(address), data);

  // Both registers are compared for equality, so an extra bit fails the check as well.
  const uint32_t status = guest.ReadRegister(reg::kStatus);
  const uint32_t interrupts = guest.ReadRegister(reg::kIntStatus);
  t.Check(status == kStatusDone && interrupts == kIntJobDone,
          "status reads 0x%x and interrupt status 0x%x (a job done: 0x%x and 0x%x)", status, interrupts, kStatusDone,
          kIntJobDone);

  std::vector<uint8_t> copied(job.length);
  HdvSimGuestRamRead(job.destination, job.length, copied.data());
  t.Check(copied == pattern, "guest RAM at 0x%llx holds the %u-byte pattern", Ull(job.destination), job.length);

  std::vector<uint8_t> window(job.length);
  // ReadBar takes the length from the vector's size, which is why window is sized first. The
  // offset is 0 whatever the job's destination.
  const HRESULT read = guest.ReadBar(kWindowBar, 0, window);
  t.Check(read == 0 && window == pattern,
          "the BAR 2 window holds it too (read by the guest from the shared memory, not intercepted)");

  // Acknowledges exactly the bits read above. The next job expects kIntJobDone alone, so nothing
  // may stay pending.
  guest.WriteRegister(reg::kIntAck, interrupts);
  const uint32_t after = guest.ReadRegister(reg::kIntStatus);
  t.Check(after == 0, "acknowledged; interrupt status reads 0x%x", after);
  return true;
}

}  // namespace demo
