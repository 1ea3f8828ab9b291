// What a vfio-user connection needs of the device it serves: its power sequence, its probed
// BARs, its dword-granular configuration entries and its BAR accesses (section-backed ranges,
// doorbells and intercepts, as the platform dispatches them), and the section-backed ranges a
// client may map.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hdv/hdv_abi.h"
#include "pci/bar_layout.h"
#include "vfio_user/sparse_areas.h"

namespace hdvsim::vfio_user {

class DevicePort {
 public:
  virtual ~DevicePort() = default;

  // Initialize, SetConfiguration, GetDetails, Start; and Stop, Teardown.
  virtual HRESULT PowerOn() = 0;
  virtual HRESULT PowerOff() = 0;
  // The probed BAR values of the last power-on; false if there was none.
  virtual bool LearnedBars(ProbedBars* probed) = 0;

  // One dword at a dword-aligned offset.
  virtual HRESULT ConfigRead(uint32_t offset, uint32_t* value) = 0;
  virtual HRESULT ConfigWrite(uint32_t offset, uint32_t value) = 0;

  // A guest access of 1, 2, 4 or 8 bytes inside a BAR.
  virtual HRESULT BarRead(uint32_t bar, uint64_t offset, uint32_t length, void* data) = 0;
  virtual HRESULT BarWrite(uint32_t bar, uint64_t offset, uint32_t length, const void* data) = 0;

  // The BAR's writable section-backed ranges as they are now, each with its own descriptor of
  // the section's file; none for a device whose BAR accesses all go through BarRead and BarWrite.
  virtual std::vector<SectionPiece> SectionPieces(uint32_t /*bar*/) { return {}; }
};

}  // namespace hdvsim::vfio_user
