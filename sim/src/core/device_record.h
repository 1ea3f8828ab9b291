// What the simulator keeps per host and per device instance. Every field is guarded by the
// simulator's state mutex; callbacks are made from a copy of the table and context.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "hdv_abi.h"
#include "memory/doorbell.h"
#include "pci/bar_layout.h"
#include "platform/os.h"

namespace hdvsim {

struct HostRecord {
  HCS_SYSTEM compute_system = nullptr;
  bool live = true;  // false once torn down; the record stays so its handle reads as stale
};

// A section-backed range of a BAR, keyed by its first page; its view is the guest's way to
// the section's memory and is unmapped with the record.
struct SectionRange {
  uint64_t length_pages = 0;
  os::NativeHandle section = nullptr;
  uint32_t flags = 0;
  os::MappedView view;

  bool writable() const noexcept { return (flags & HdvMmioMappingFlagWriteable) != 0; }
};

struct DeviceRecord {
  uintptr_t host = 0;
  void* context = nullptr;
  const HDV_PCI_DEVICE_INTERFACE* table = nullptr;  // as given, for HdvSimGetDeviceInfo
  HDV_PCI_DEVICE_INTERFACE callbacks{};             // copied at creation; what the simulator calls
  GUID class_id{};
  GUID instance_id{};

  bool functional = true;   // false once the host is torn down
  bool initialized = false; // Initialize succeeded, Teardown not yet called
  bool started = false;     // between Start and Stop
  bool stopped = false;     // Stop called and no Start since: refuses interrupts
  bool in_transition = false; // a power-on or power-off is running its callbacks

  bool layout_known = false;  // GetDetails with 6 BARs has answered
  std::array<uint32_t, HDV_PCI_BAR_COUNT> probed{};
  BarLayouts layout{};

  std::array<std::map<uint64_t, SectionRange>, HDV_PCI_BAR_COUNT> ranges;
  std::vector<Doorbell> doorbells;

  // Keeps what a GetDetails with 6 BARs answered as the BAR sizes.
  void LearnBars(const std::array<uint32_t, HDV_PCI_BAR_COUNT>& probed_bars) noexcept {
    layout_known = true;
    probed = probed_bars;
    layout = DecodeProbedBars(probed_bars);
  }
};

struct InterruptRecord {
  HDV_DEVICE device;
  uint64_t address;
  uint32_t data;
};

}  // namespace hdvsim
