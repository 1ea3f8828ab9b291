// A simulator device instance as the device side of a vfio-user connection.
#include "vfio_user/simulator_port.h"

#include "core/simulator.h"

namespace hdvsim::vfio_user {

HRESULT SimulatorPort::PowerOn() { return Sim().PowerOn(device_); }
HRESULT SimulatorPort::PowerOff() { return Sim().PowerOff(device_); }

bool SimulatorPort::LearnedBars(ProbedBars* probed) {
  BarLayouts layouts{};
  return Sim().KnownBars(device_, probed, &layouts);
}

HRESULT SimulatorPort::ConfigRead(uint32_t offset, uint32_t* value) { return Sim().ConfigRead(device_, offset, value); }
HRESULT SimulatorPort::ConfigWrite(uint32_t offset, uint32_t value) { return Sim().ConfigWrite(device_, offset, value); }

HRESULT SimulatorPort::BarRead(uint32_t bar, uint64_t offset, uint32_t length, void* data) {
  return Sim().BarRead(device_, bar, offset, length, data);
}

HRESULT SimulatorPort::BarWrite(uint32_t bar, uint64_t offset, uint32_t length, const void* data) {
  return Sim().BarWrite(device_, bar, offset, length, data);
}

}  // namespace hdvsim::vfio_user
