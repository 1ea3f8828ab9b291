// A simulator device instance as the device side of a vfio-user connection.
#include "vfio_user/simulator_port.h"

#include <fcntl.h>

#include "core/hresults.h"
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

std::vector<SectionPiece> SimulatorPort::SectionPieces(uint32_t bar) {
  std::vector<Simulator::MappableRange> ranges;
  std::vector<SectionPiece> pieces;
  if (Failed(Sim().MappableRanges(device_, bar, &ranges))) return pieces;
  for (const Simulator::MappableRange& range : ranges) {
    // A section's handle is its descriptor on Linux.
    UniqueFd file(::fcntl(static_cast<int>(reinterpret_cast<intptr_t>(range.section.handle())), F_DUPFD_CLOEXEC, 3));
    if (!file) continue;
    pieces.push_back({range.offset_pages << HDV_PAGE_SHIFT, range.length_pages << HDV_PAGE_SHIFT,
                      range.section_offset_pages << HDV_PAGE_SHIFT, std::move(file)});
  }
  return pieces;
}

}  // namespace hdvsim::vfio_user
