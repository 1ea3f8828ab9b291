// The config region as the client sees it, played the way the platform plays a function's
// configuration space: the device's entries are dword-granular, so a narrower write is merged
// into the current dword first and an access across dwords is split; the BAR registers are
// answered from the probed BARs and never reach the device; every dword written is shown to
// the MSI router, which follows the command register and the MSI capability.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "pci/bar_layout.h"
#include "pci/bar_registers.h"
#include "vfio_user/device_port.h"
#include "vfio_user/msi_router.h"
#include "vfio_user/wire.h"

namespace hdvsim::vfio_user {

class ConfigRegion {
 public:
  ConfigRegion(DevicePort& port, MsiRouter& msi) noexcept : port_(port), msi_(msi) {}

  // After a power-on: BAR registers from the probed BARs (all zero if there were none), and the
  // MSI capability found on the device's capability list.
  void Reset();
  const BarLayouts& layouts() const noexcept { return layouts_; }

  // Bytes [offset, offset + count) inside the region; 0 or EINVAL for a range outside it. A
  // dword the device fails to read reads as all ones; EIO if the device failed a write.
  uint32_t Read(uint64_t offset, uint32_t count, uint8_t* data);
  uint32_t Write(uint64_t offset, uint32_t count, const uint8_t* data);

 private:
  static bool IsBarRegister(uint32_t dword) noexcept;
  uint32_t ReadDword(uint32_t dword);
  // The offset of the first capability with id in the function's list (0: none), and its first dword.
  uint32_t FindCapability(uint32_t id, uint32_t* head);
  MsiCapability FindMsi();
  MsixCapability FindMsix();

  DevicePort& port_;
  MsiRouter& msi_;
  BarLayouts layouts_{};
  BarRegisters bars_;
};

}  // namespace hdvsim::vfio_user
