// DeviceTest: a fixture with a clean simulator and library state and one new device.
#pragma once

#include <gtest/gtest.h>

#include "hdvsim.h"
#include "libostrel/libostrel.h"

namespace libostrel::testing {

inline constexpr LibOstrelGuid kClassId = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr LibOstrelGuid kInstanceId = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
inline void* const kHcsSystem = reinterpret_cast<void*>(0x5157);

// Puts the process-wide state back to what a freshly loaded library and simulator have.
inline void ResetProcessState() {
  LibOstrelRegisterLogFn(nullptr);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
  LibOstrelDeleteDeviceHost();
  HdvSimReset();
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    if (device_ != nullptr) LibOstrelDeletePciDev(device_);
    ResetProcessState();
  }

  // Registers the device with HDV and returns the simulator's handle of its instance.
  HDV_DEVICE Register(LibOstrelRegisterDesc desc = MakeDesc(nullptr, nullptr, 0), void* context = nullptr) {
    EXPECT_EQ(LibOstrelPciDevRegister(device_, &desc, context), LibOstrelStatusSuccess);
    return HdvSimFindDevice(device_);
  }

  static LibOstrelRegisterDesc MakeDesc(LibOstrelRegisteredFn on_registered = nullptr,
                                        LibOstrelUnregisteredFn on_unregistered = nullptr, int32_t value = 0) {
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof(LibOstrelRegisterDesc);
    desc.value = value;
    desc.on_registered = on_registered;
    desc.on_unregistered = on_unregistered;
    return desc;
  }

  LibOstrelPciDev* device_ = nullptr;
};

}  // namespace libostrel::testing
