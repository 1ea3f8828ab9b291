// What the simulator keeps per host and per device instance. Every field is guarded by the
// simulator's state mutex; callbacks are made through the device's own table, as HDV keeps it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/external_guest.h"
#include "hdv/hdv_abi.h"
#include "memory/doorbell.h"
#include "pci/bar_layout.h"
#include "pci/bar_registers.h"
#include "pci/msix_check.h"
#include "pci/pci_config_layout.h"
#include "platform/os.h"
#include "vm/guest_address_space.h"

namespace hdvsim {

struct HostRecord {
  HCS_SYSTEM compute_system = nullptr;
  bool live = true;  // false once torn down; the record stays so its handle reads as stale
};

// A section-backed range of a BAR, keyed by its first page; its view is the guest's way to
// the section's memory and is unmapped with the record. own_section is the simulator's own
// handle to the section, which a real guest's client is given to map the range (the caller's
// handle may be closed, and its number reused, while the range lives).
struct SectionRange {
  uint64_t length_pages = 0;
  os::NativeHandle section = nullptr;
  uint32_t flags = 0;
  os::MappedView view;
  uint64_t section_offset_pages = 0;
  os::SharedMemory own_section;

  bool writable() const noexcept { return (flags & HdvMmioMappingFlagWriteable) != 0; }
};

struct DeviceRecord {
  uintptr_t host = 0;
  void* context = nullptr;
  const HDV_PCI_DEVICE_INTERFACE* table = nullptr;  // as given; read at every callback, never copied
  GUID class_id{};
  GUID instance_id{};

  bool functional = true;   // false once the host is torn down
  bool initialized = false; // Initialize succeeded, Teardown not yet called
  bool started = false;     // from Start's success until PowerOff is about to call Stop: takes interrupts
  bool in_transition = false; // a power-on or power-off is running its callbacks
  uint32_t running_callbacks = 0;  // callbacks under way on any thread; teardown and reset wait for them

  bool layout_known = false;  // GetDetails with 6 valid BARs has answered
  ProbedBars probed{};
  BarLayouts layout{};
  // The guest's BAR registers, answered here unless forward_bar_registers is set; reset to
  // address 0 each time the BARs are learned.
  BarRegisters bar_registers;
  bool forward_bar_registers = false;
  // Where the guest driver placed the BARs; handed back at power-off, re-enumeration, teardown.
  struct PlacedBar {
    BarWindow window;
    uint64_t address;
  };
  std::vector<PlacedBar> placed_bars;

  // The guest's side of configuration space: the bytes it last wrote at each offset (its
  // command register and MSI capability are read from here, never from the device) and where
  // its driver found the MSI capability. Cleared at each power-on: a boot starts unprogrammed.
  std::array<uint8_t, pci::kConfigSpaceSize> guest_written{};
  uint32_t guest_msi_offset = 0;  // 0: the guest driver has found none yet
  bool guest_msi_64bit = false;
  // The MSI-X capability the guest driver found and the table entries as the guest last wrote
  // them through the BAR (its message control is read from guest_written).
  GuestMsix guest_msix;

  std::array<std::map<uint64_t, SectionRange>, HDV_PCI_BAR_COUNT> ranges;
  std::vector<Doorbell> doorbells;
  // While a real guest is attached, its memory and interrupts replace the simulated ones.
  std::shared_ptr<ExternalGuest> external_guest;
};

struct InterruptRecord {
  HDV_DEVICE device;
  uint64_t address;
  uint32_t data;
};

}  // namespace hdvsim
