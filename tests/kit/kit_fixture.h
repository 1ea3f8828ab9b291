// KitTest: a clean library and simulator around each test, and a kit device to test with.
#pragma once

#include <gtest/gtest.h>
#include <libostrel/kit/kit.h>

#include <cstdlib>
#include <utility>

#include "hdvsim.h"

namespace kit_test {

inline constexpr LibOstrelGuid kClassId = {0x6b17c1a5, 0x0001, 0x4b17, {0x80, 1, 2, 3, 4, 5, 6, 7}};
inline constexpr LibOstrelGuid kInstanceId = {0x6b17c1a5, 0x0002, 0x4b17, {0x80, 7, 6, 5, 4, 3, 2, 1}};
inline void* const kHcsSystem = reinterpret_cast<void*>(0x6b17);

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  // HDV keeps a registered instance until its host goes, so a second device needs another instance ID.
  static libostrel::kit::Device NewDevice(const LibOstrelGuid& instance_id = kInstanceId) {
    auto created = libostrel::kit::Device::Create(kHcsSystem, kClassId, instance_id);
    if (!created.ok()) {
      ADD_FAILURE() << "no device: " << created.status().name();
      std::abort();  // every test needs one; nothing sensible follows without it
    }
    return std::move(created).value();
  }
  // Creates and registers a device with a model; answers the simulator's handle for it.
  static HDV_DEVICE Registered(libostrel::kit::Device& device, libostrel::kit::Model& model) {
    const libostrel::kit::Status status = device.Register(model);
    EXPECT_TRUE(status.ok()) << status.name();
    return HdvSimFindDevice(device.handle());
  }

 private:
  static void Reset() {
    LibOstrelDeleteDeviceHost();
    HdvSimReset();
  }
};

}  // namespace kit_test
