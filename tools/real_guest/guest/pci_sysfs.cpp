// Reading and mapping a PCI function through sysfs, and physical addresses through pagemap.
#include "pci_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace real_guest {
namespace {

constexpr const char* kDevices = "/sys/bus/pci/devices";

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PciFunction PciFunction::Find(uint16_t vendor, uint16_t device) {
  PciFunction found;
  DIR* folder = ::opendir(kDevices);
  if (folder == nullptr) return found;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    PciFunction candidate;
    candidate.path_ = std::string(kDevices) + "/" + entry->d_name;
    if (candidate.Attribute("vendor") == vendor && candidate.Attribute("device") == device) {
      found = candidate;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

long long PciFunction::Attribute(const char* name) const {
  const std::string text = ReadText(path_ + "/" + name);
  if (text.empty()) return -1;
  return std::strtoll(text.c_str(), nullptr, 0);
}

std::vector<PciResource> PciFunction::Resources() const {
  std::vector<PciResource> resources;
  std::istringstream lines(ReadText(path_ + "/resource"));
  std::string line;
  while (std::getline(lines, line)) {
    PciResource resource;
    std::istringstream fields(line);
    std::string start, end, flags;
    fields >> start >> end >> flags;
    resource.start = std::strtoull(start.c_str(), nullptr, 0);
    resource.end = std::strtoull(end.c_str(), nullptr, 0);
    resource.flags = std::strtoull(flags.c_str(), nullptr, 0);
    resources.push_back(resource);
  }
  return resources;
}

std::vector<uint8_t> PciFunction::Config() const {
  std::vector<uint8_t> bytes(256);
  const int fd = ::open((path_ + "/config").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

bool PciFunction::WriteConfig16(uint32_t offset, uint16_t value) const {
  const int fd = ::open((path_ + "/config").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, &value, sizeof(value), offset) == sizeof(value);
  ::close(fd);
  return written;
}

volatile uint8_t* PciFunction::MapBar(uint32_t bar, uint64_t size) const {
  const std::string file = path_ + "/resource" + std::to_string(bar);
  const int fd = ::open(file.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<volatile uint8_t*>(mapped);
}

uint64_t PhysicalAddress(const void* virtual_address) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto address = reinterpret_cast<uintptr_t>(virtual_address);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(address / page * sizeof(entry));
  const bool read = ::pread(fd, &entry, sizeof(entry), at) == sizeof(entry);
  ::close(fd);
  // Bit 63: present; bits 54:0: the page frame number (readable by root only).
  constexpr uint64_t kPresent = 1ull << 63;
  constexpr uint64_t kFrameMask = (1ull << 55) - 1;
  if (!read || (entry & kPresent) == 0 || (entry & kFrameMask) == 0) return 0;
  return (entry & kFrameMask) * page + address % page;
}

}  // namespace real_guest
