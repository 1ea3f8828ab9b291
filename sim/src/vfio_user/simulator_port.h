// The device side of a connection: a device instance of the simulator, reached through its
// power sequence and guest-access paths, so section-backed ranges, doorbells and intercepts
// behave for a real guest exactly as they do for the simulated one.
#pragma once

#include "vfio_user/device_port.h"

namespace hdvsim::vfio_user {

class SimulatorPort final : public DevicePort {
 public:
  explicit SimulatorPort(HDV_DEVICE device) noexcept : device_(device) {}

  HRESULT PowerOn() override;
  HRESULT PowerOff() override;
  bool LearnedBars(ProbedBars* probed) override;
  HRESULT ConfigRead(uint32_t offset, uint32_t* value) override;
  HRESULT ConfigWrite(uint32_t offset, uint32_t value) override;
  HRESULT BarRead(uint32_t bar, uint64_t offset, uint32_t length, void* data) override;
  HRESULT BarWrite(uint32_t bar, uint64_t offset, uint32_t length, const void* data) override;
  std::vector<SectionPiece> SectionPieces(uint32_t bar) override;

 private:
  HDV_DEVICE device_;
};

}  // namespace hdvsim::vfio_user
