// The guest's way to a PCI function without a driver of its own: the files Linux keeps for it
// under /sys/bus/pci/devices (identity, resources, config space) and mappings of its BARs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace real_guest {

struct PciResource {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t flags = 0;
  uint64_t size() const { return start == 0 && end == 0 ? 0 : end - start + 1; }
};

class PciFunction {
 public:
  // The first function with this vendor and device ID, or one whose path() is empty.
  static PciFunction Find(uint16_t vendor, uint16_t device);

  const std::string& path() const { return path_; }
  // A sysfs attribute read as a number (vendor, device, class, subsystem_vendor, ...); -1 if unreadable.
  long long Attribute(const char* name) const;
  std::vector<PciResource> Resources() const;
  // The config space as the kernel reads it for root (256 bytes here).
  std::vector<uint8_t> Config() const;
  bool WriteConfig16(uint32_t offset, uint16_t value) const;
  // A shared mapping of BAR `bar` (resourceN), or null.
  volatile uint8_t* MapBar(uint32_t bar, uint64_t size) const;

 private:
  std::string path_;
};

// The physical address of a locked page of this process, from /proc/self/pagemap; 0 if unknown.
uint64_t PhysicalAddress(const void* virtual_address);

}  // namespace real_guest
