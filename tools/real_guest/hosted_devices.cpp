// The devices the real-guest host knows by name. A new scenario adds its factory here.
#include <cstdarg>

#include "hosted_device.h"

namespace real_guest {

std::unique_ptr<HostedDevice> MakeSampleDevice();
std::unique_ptr<HostedDevice> MakeNvmeDevice();

namespace {

struct Entry {
  const char* name;
  HostedDeviceFactory make;
};

constexpr Entry kDevices[] = {
    {"sample", &MakeSampleDevice},
    {"nvme", &MakeNvmeDevice},
};

}  // namespace

void Say(const char* prefix, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  std::printf("%s: %s\n", prefix, line);
  std::fflush(stdout);
}

HostedDeviceFactory FindHostedDevice(const std::string& name) {
  for (const Entry& entry : kDevices) {
    if (name == entry.name) return entry.make;
  }
  return nullptr;
}

std::string HostedDeviceNames() {
  std::string names;
  for (const Entry& entry : kDevices) names += (names.empty() ? "" : ", ") + std::string(entry.name);
  return names;
}

}  // namespace real_guest
