// A device the real-guest host can serve: one entry per device scenario (see hosted_devices.cpp).
// The host creates it, serves its HDV instance to the VM over vfio-user, and asks it at the end
// whether what it saw of the guest's work holds.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "hdvsim.h"

namespace real_guest {

// Prints one prefixed line at once, so the transcript interleaves sensibly with the guest's.
void Say(const char* prefix, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

class HostedDevice {
 public:
  virtual ~HostedDevice() = default;
  // Before Register: the device's storage in this file instead of memory; false for a device
  // that has none.
  virtual bool UseNamespaceFile(const std::string& path) {
    static_cast<void>(path);
    return false;
  }
  // Creates and registers the device; answers its HDV instance, or null after saying why.
  virtual HDV_DEVICE Register() = 0;
  // After the VM is gone: prints what the device saw and answers whether the checks hold.
  virtual bool Verdict() = 0;
};

using HostedDeviceFactory = std::unique_ptr<HostedDevice> (*)();

// The device the scenario names, or null; and the names known, for the usage line.
HostedDeviceFactory FindHostedDevice(const std::string& name);
std::string HostedDeviceNames();

}  // namespace real_guest
