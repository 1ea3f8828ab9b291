// SimNvmeTest: an NVMe device registered with the simulator, powered on, enumerated, MSI set up,
// and a scripted driver on the guest side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <libostrel/nvme/memory_backend.h>

#include "hdvsim.h"
#include "nvme_device.h"
#include "nvme_driver.h"
#include "sim_guest_bus.h"

namespace nvme_test {

inline constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x01, 0, 0, 0, 0, 0, 1}};
inline constexpr uint64_t kMsiAddress = 0xFEE00000;
inline constexpr uint32_t kMsiData = 0x40;
inline constexpr uint64_t kNamespaceBlocks = 16 << 11;  // 16 MiB

class SimNvmeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(std::make_unique<nvme::MemoryBackend>(kNamespaceBlocks)); }
  void TearDown() override { Finish(); }

  // A device on this storage (synchronous or asynchronous) with these options, up to a guest
  // driver that may enable the controller.
  template <typename Storage>
  void Start(std::unique_ptr<Storage> storage, const nvme::NvmeDevice::Options& options = {}) {
    Finish();
    HdvSimReset();
    ASSERT_EQ(HdvSimSetGuestRamSize(64ull << 20), 0);
    auto created = nvme::NvmeDevice::Create(reinterpret_cast<void*>(0x4e56), kInstanceId, std::move(storage), options);
    ASSERT_TRUE(created.ok()) << created.status().name();
    device = std::move(created).value();
    instance = HdvSimFindDevice(device->device().handle());
    ASSERT_NE(instance, nullptr);
    PowerOn();
  }

  void PowerOn() {
    ASSERT_EQ(HdvSimPowerOn(instance), 0);
    powered = true;
    ASSERT_EQ(HdvSimEnumerate(instance, &found), 0);
    ASSERT_EQ(HdvSimProgramMsi(instance, kMsiAddress, kMsiData), 0);
    bus.emplace(instance);
    driver.emplace(*bus);
  }

  void PowerOff() {
    ASSERT_EQ(HdvSimPowerOff(instance), 0);
    powered = false;
  }

  void Finish() {
    if (powered) {
      EXPECT_EQ(HdvSimPowerOff(instance), 0);
    }
    powered = false;
    driver.reset();
    bus.reset();
    if (device) {
      EXPECT_EQ(device->exceptions_caught(), 0u);
    }
    device.reset();
    LibOstrelDeleteDeviceHost();
  }

  // Enables the controller and creates I/O queue pairs 1..count, queue q on vector q.
  void EnableWithQueues(uint16_t count, uint32_t entries = 64) {
    ASSERT_TRUE(driver->Enable());
    ASSERT_EQ(driver->SetQueueCount(count), nvme::Status::kSuccess);
    for (uint16_t q = 1; q <= count; ++q) ASSERT_EQ(driver->CreateQueuePair(q, entries, q), nvme::Status::kSuccess);
  }

  std::unique_ptr<nvme::NvmeDevice> device;
  HDV_DEVICE instance = nullptr;
  HdvSimEnumeration found{};
  bool powered = false;
  std::optional<SimGuestBus> bus;
  std::optional<NvmeDriver> driver;
};

}  // namespace nvme_test
