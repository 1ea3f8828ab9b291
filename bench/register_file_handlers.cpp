// The empty and the register-file handlers of the intercepted-access benchmarks.
#include "register_file_handlers.h"

#include <cstring>

namespace libostrel::bench {

namespace {

// Copies min(length, 4) bytes; the guest's accesses here are dword-sized, which is the case
// a driver's register access takes.
uint32_t LoadValue(const uint8_t* data, uint32_t length) noexcept {
  uint32_t value = 0;
  if (length >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
  } else {
    std::memcpy(&value, data, length);
  }
  return value;
}

void StoreValue(uint8_t* data, uint32_t length, uint32_t value) noexcept {
  if (length >= sizeof value) {
    std::memcpy(data, &value, sizeof value);
  } else {
    std::memcpy(data, &value, length);
  }
}

}  // namespace

[[gnu::noinline]] int32_t EmptyRead(LibOstrelPciDev*, void*, uint8_t, uint64_t, uint8_t*, uint32_t) { return 0; }

[[gnu::noinline]] int32_t EmptyWrite(LibOstrelPciDev*, void*, uint8_t, uint64_t, const uint8_t*, uint32_t) {
  return 0;
}

[[gnu::noinline]] int32_t RegisterFileRead(LibOstrelPciDev*, void* context, uint8_t bar_index, uint64_t offset,
                                           uint8_t* data, uint32_t length) {
  auto& registers = *static_cast<RegisterFile*>(context);
  if (bar_index != 0) return -1;
  switch (offset) {
    case kControlOffset: StoreValue(data, length, registers.control); break;
    case kStatusOffset:
      StoreValue(data, length, registers.status);
      registers.status &= ~1u;  // reading clears the "done" bit, as status registers do
      break;
    case kDoorbellOffset: StoreValue(data, length, registers.doorbell_count); break;
    case kScratchOffset: StoreValue(data, length, registers.scratch); break;
    default: StoreValue(data, length, 0xFFFFFFFFu); return -1;
  }
  return 0;
}

[[gnu::noinline]] int32_t RegisterFileWrite(LibOstrelPciDev*, void* context, uint8_t bar_index, uint64_t offset,
                                            const uint8_t* data, uint32_t length) {
  auto& registers = *static_cast<RegisterFile*>(context);
  if (bar_index != 0) return -1;
  const uint32_t value = LoadValue(data, length);
  switch (offset) {
    case kControlOffset:
      registers.control = value;
      if ((value & 1u) != 0) registers.status |= 1u;
      break;
    case kStatusOffset: registers.status &= ~value; break;  // write one to clear
    case kDoorbellOffset: ++registers.doorbell_count; break;
    case kScratchOffset: registers.scratch = value; break;
    default: return -1;
  }
  return 0;
}

}  // namespace libostrel::bench
