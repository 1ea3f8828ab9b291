// GuestDriver: register and BAR accesses of the simulated guest.
#include "guest_driver.h"

#include "sample_registers.h"

namespace demo {
namespace {

// The widest access of at most 8 bytes that is aligned at offset and fits in remaining.
uint32_t AccessWidth(uint64_t offset, uint64_t remaining) {
  // At offset 6 with 10 bytes left, 8 and 4 fail the alignment test and 2 is chosen; the next
  // access, at offset 8 with 8 left, is 8 wide. Callers stop before remaining reaches 0, for which
  // this would answer 1.
  for (uint32_t width = 8; width > 1; width /= 2) {
    if (offset % width == 0 && remaining >= width) return width;
  }
  return 1;
}

}  // namespace

uint32_t GuestDriver::ReadRegister(uint64_t offset) const {
  // Stays in place if the failed call stores nothing; the HRESULT is dropped, so callers see only
  // the value.
  uint32_t value = 0xFFFFFFFF;
  HdvSimBarRead(device_, sample::kRegisterBar, offset, sizeof value, &value);
  return value;
}

HRESULT GuestDriver::WriteRegister(uint64_t offset, uint32_t value) const {
  return HdvSimBarWrite(device_, sample::kRegisterBar, offset, sizeof value, &value);
}

HRESULT GuestDriver::WriteRegister64(uint64_t offset, uint64_t value) const {
  return HdvSimBarWrite(device_, sample::kRegisterBar, offset, sizeof value, &value);
}

// The size of out is the length of the read. 1500 bytes from offset 0 take 187 accesses of 8 bytes
// and one of 4.
HRESULT GuestDriver::ReadBar(uint32_t bar, uint64_t offset, std::vector<uint8_t>& out) const {
  for (uint64_t done = 0; done < out.size();) {
    const uint32_t width = AccessWidth(offset + done, out.size() - done);
    const HRESULT hr = HdvSimBarRead(device_, bar, offset + done, width, out.data() + done);
    if (hr < 0) return hr;
    done += width;
  }
  return 0;
}

HRESULT GuestDriver::WriteBar(uint32_t bar, uint64_t offset, const std::vector<uint8_t>& bytes) const {
  for (uint64_t done = 0; done < bytes.size();) {
    const uint32_t width = AccessWidth(offset + done, bytes.size() - done);
    const HRESULT hr = HdvSimBarWrite(device_, bar, offset + done, width, bytes.data() + done);
    // Stops at the first failure, with the earlier pieces already written.
    if (hr < 0) return hr;
    done += width;
  }
  return 0;
}

}  // namespace demo
