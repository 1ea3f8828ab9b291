// A device side for the vfio-user session without the simulator: a 256-byte config image with
// an MSI capability, three BARs (4 KiB, none, 64 KiB 64-bit prefetchable) of plain memory, and
// a record of every config write and power call the session made; BAR 2 may have one
// section-backed range, given as a file.
#pragma once

#include <fcntl.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/hresults.h"
#include "vfio_user/device_port.h"

namespace hdvsim::vfio_user::testing {

class FakePort final : public DevicePort {
 public:
  static constexpr uint32_t kMsiOffset = 0x40;
  static constexpr ProbedBars kProbed = {0xFFFFF000, 0, 0xFFFF000C, 0xFFFFFFFF, 0, 0};

  struct ConfigWriteSeen {
    uint32_t offset;
    uint32_t value;
    bool operator==(const ConfigWriteSeen&) const = default;
  };

  // msi_control: the capability's message control (64-bit bit and multiple message capable).
  explicit FakePort(uint16_t msi_control = 0x0080) {
    Put32(0x00, 0xD3A00E57);
    Put32(0x04, 0x00100000);  // status: capability list
    Put32(0x08, 0x08800001);
    Put32(0x34, kMsiOffset);
    Put32(kMsiOffset, uint32_t{msi_control} << 16 | 0x05);
  }

  HRESULT PowerOn() override {
    ++power_ons;
    return power_on_result;
  }
  HRESULT PowerOff() override {
    ++power_offs;
    return kOk;
  }
  bool LearnedBars(ProbedBars* probed) override {
    *probed = kProbed;
    return true;
  }
  HRESULT ConfigRead(uint32_t offset, uint32_t* value) override {
    if (offset % 4 != 0 || offset >= config.size()) return kInvalidArg;
    std::memcpy(value, config.data() + offset, 4);
    return kOk;
  }
  HRESULT ConfigWrite(uint32_t offset, uint32_t value) override {
    if (offset % 4 != 0 || offset >= config.size()) return kInvalidArg;
    writes.push_back({offset, value});
    std::memcpy(config.data() + offset, &value, 4);
    return kOk;
  }
  HRESULT BarRead(uint32_t bar, uint64_t offset, uint32_t length, void* data) override {
    widths.push_back(length);
    std::memcpy(data, Bar(bar) + offset, length);
    return kOk;
  }
  HRESULT BarWrite(uint32_t bar, uint64_t offset, uint32_t length, const void* data) override {
    widths.push_back(length);
    std::memcpy(Bar(bar) + offset, data, length);
    return kOk;
  }

  std::vector<SectionPiece> SectionPieces(uint32_t bar) override {
    std::vector<SectionPiece> pieces;
    if (bar == 2 && section_file >= 0) {
      pieces.push_back({section_bar_offset, section_length, 0, UniqueFd(::fcntl(section_file, F_DUPFD_CLOEXEC, 0))});
    }
    return pieces;
  }

  uint32_t Get32(uint32_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, config.data() + offset, 4);
    return value;
  }
  void Put32(uint32_t offset, uint32_t value) { std::memcpy(config.data() + offset, &value, 4); }

  std::array<uint8_t, 256> config{};
  std::vector<uint8_t> bar0 = std::vector<uint8_t>(4096);
  std::vector<uint8_t> bar2 = std::vector<uint8_t>(65536);
  std::vector<ConfigWriteSeen> writes;
  std::vector<uint32_t> widths;
  int power_ons = 0;
  int power_offs = 0;
  HRESULT power_on_result = kOk;
  int section_file = -1;  // not owned; its range is file offset 0 at section_bar_offset of BAR 2
  uint64_t section_bar_offset = 0;
  uint64_t section_length = 0;

 private:
  uint8_t* Bar(uint32_t bar) { return bar == 0 ? bar0.data() : bar2.data(); }
};

}  // namespace hdvsim::vfio_user::testing
