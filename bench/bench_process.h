// Process-wide set-up shared by the benchmarks: a clean library and simulator, identifiers,
// and a device that lives for one benchmark run.
#pragma once

#include <cstdint>

#include "hdvsim.h"
#include "libostrel/libostrel.h"

namespace libostrel::bench {

inline void* const kHcsSystem = reinterpret_cast<void*>(0xB3AC);
inline constexpr LibOstrelGuid kClassId = {0x0B3A7C11, 0x0001, 0x0002, {0xB, 0xE, 0xC, 0xC, 1, 2, 3, 4}};

// A distinct instance identifier per serial, since HDV refuses a second instance with the
// same one on a host.
inline LibOstrelGuid InstanceId(uint64_t serial) noexcept {
  LibOstrelGuid id = {0x1A5EC0DE, 0x0003, 0x0004, {}};
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<uint8_t>(serial >> (8 * i));
  return id;
}

// What a freshly loaded library and simulator hold: no log callback, threshold 3, no host.
inline void ResetProcessState() noexcept {
  LibOstrelRegisterLogFn(nullptr);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
  LibOstrelDeleteDeviceHost();
  HdvSimReset();
}

// One device from LibOstrelNewPciDev, deleted with the object; optionally registered.
class ScopedDevice {
 public:
  explicit ScopedDevice(uint64_t serial = 0) noexcept {
    const LibOstrelGuid instance_id = InstanceId(serial);
    if (LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &instance_id) != LibOstrelStatusSuccess) {
      device_ = nullptr;
    }
  }
  ~ScopedDevice() {
    if (device_ != nullptr) LibOstrelDeletePciDev(device_);
  }
  ScopedDevice(const ScopedDevice&) = delete;
  ScopedDevice& operator=(const ScopedDevice&) = delete;

  bool Register() noexcept {
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    return device_ != nullptr && LibOstrelPciDevRegister(device_, &desc, nullptr) == LibOstrelStatusSuccess;
  }

  LibOstrelPciDev* get() const noexcept { return device_; }
  explicit operator bool() const noexcept { return device_ != nullptr; }

 private:
  LibOstrelPciDev* device_ = nullptr;
};

}  // namespace libostrel::bench
