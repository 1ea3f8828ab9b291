// MSI delivery: recording, the rules that refuse it, waiting, delivery from many threads.
#include <thread>
#include <vector>

#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

using InterruptTest = SimTest;

TEST_F(InterruptTest, RecordsEveryDeliveryInOrder) {
  FakeDevice other_fake;
  HDV_DEVICE other = nullptr;
  ASSERT_EQ(CreateInstance(other_fake, kInstanceB, &other), HDV_S_OK);
  BootWithMsi(fake_, device_, 0x41);
  BootWithMsi(other_fake, other, 0x7F);
  ASSERT_EQ(HdvDeliverGuestInterrupt(device_, kMsiAddress, 0x41), HDV_S_OK);
  ASSERT_EQ(HdvDeliverGuestInterrupt(other, kMsiAddress, 0x7F), HDV_S_OK);
  ASSERT_EQ(HdvSimInterruptCount(), 2u);
  HDV_DEVICE device = nullptr;
  uint64_t address = 0;
  uint32_t data = 0;
  ASSERT_EQ(HdvSimInterruptAt(0, &device, &address, &data), HDV_S_OK);
  EXPECT_EQ(device, device_);
  EXPECT_EQ(address, kMsiAddress);
  EXPECT_EQ(data, 0x41u);
  ASSERT_EQ(HdvSimInterruptAt(1, &device, &address, &data), HDV_S_OK);
  EXPECT_EQ(device, other);
  EXPECT_EQ(data, 0x7Fu);
  EXPECT_EQ(HdvSimInterruptAt(2, &device, nullptr, nullptr), HDV_E_INVALIDARG);
  HdvSimClearInterrupts();
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
}

// Each case starts from a booted device whose guest programmed MSI (address kMsiAddress, data
// 0x40, one vector) and changes one thing.
TEST_F(InterruptTest, OnlyAStartedDeviceSendingWhatItsGuestProgrammedIsHeard) {
  struct Case {
    const char* name;
    void (*change)(HDV_DEVICE device);
    uint64_t address;
    uint32_t data;
    HRESULT expected;
  };
  const Case cases[] = {
      {"as programmed", [](HDV_DEVICE) {}, kMsiAddress, kMsiData, HDV_S_OK},
      {"another address", [](HDV_DEVICE) {}, kMsiAddress + 0x1000, kMsiData, HDV_E_INVALIDARG},
      {"address 0, data 0", [](HDV_DEVICE) {}, 0, 0, HDV_E_INVALIDARG},
      {"another data", [](HDV_DEVICE) {}, kMsiAddress, kMsiData + 1, HDV_E_INVALIDARG},
      {"data above 16 bits", [](HDV_DEVICE) {}, kMsiAddress, kMsiData | 0x10000, HDV_E_INVALIDARG},
      {"Bus Master off", [](HDV_DEVICE d) { HdvSimConfigWrite(d, 0x04, 0x00100002); }, kMsiAddress, kMsiData,
       static_cast<HRESULT>(0x80070005u)},
      {"MSI disabled by the guest", [](HDV_DEVICE d) { HdvSimConfigWrite(d, 0x40, 0x00805005); }, kMsiAddress, kMsiData,
       HDV_E_INVALIDARG},
      {"vector 3 of 4 granted", [](HDV_DEVICE d) { HdvSimConfigWrite(d, 0x40, 0x00A15005); }, kMsiAddress, kMsiData + 3,
       HDV_S_OK},
      {"vector 4 of 4 granted", [](HDV_DEVICE d) { HdvSimConfigWrite(d, 0x40, 0x00A15005); }, kMsiAddress, kMsiData + 4,
       HDV_E_INVALIDARG},
      {"powered off", [](HDV_DEVICE d) { HdvSimPowerOff(d); }, kMsiAddress, kMsiData, HDV_E_NOT_READY},
      {"powered on again, not yet programmed",
       [](HDV_DEVICE d) {
         HdvSimPowerOff(d);
         HdvSimPowerOn(d);
       },
       kMsiAddress, kMsiData, static_cast<HRESULT>(0x80070005u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice fake;
    HDV_DEVICE device = nullptr;
    ASSERT_EQ(CreateInstance(fake, kInstanceB, &device), HDV_S_OK);
    BootWithMsi(fake, device);
    c.change(device);
    HdvSimClearInterrupts();
    EXPECT_EQ(HdvDeliverGuestInterrupt(device, c.address, c.data), c.expected);
    EXPECT_EQ(HdvSimInterruptCount(), c.expected == HDV_S_OK ? 1u : 0u);
    EXPECT_EQ(HdvSimRefusedInterruptCount(), c.expected == HDV_S_OK ? 0u : 1u);
    HdvSimReset();
    ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host_), HDV_S_OK);
  }
}

TEST_F(InterruptTest, ADeviceThatNeverStartedOrIsStartingIsRefused) {
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData), HDV_E_NOT_READY) << "never powered on";
  fake_.FailCallback("Start", HDV_E_FAIL);
  EXPECT_EQ(HdvSimPowerOn(device_), HDV_E_FAIL);
  EXPECT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0, 0), HDV_E_NOT_READY) << "off after a failed Start";
  fake_.FailCallback("Start", HDV_S_OK);
  HRESULT from_start = HDV_S_OK;
  fake_.on_start = [&] { from_start = HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData); };
  for (int boot = 0; boot < 2; ++boot) {
    ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
    EXPECT_EQ(from_start, HDV_E_NOT_READY) << "from inside Start, boot " << boot;
    ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  }
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 4u);
}

TEST_F(InterruptTest, StopRefusesInterruptsSentFromItsOwnCallback) {
  BootWithMsi(fake_, device_);
  HRESULT from_stop = HDV_S_OK;
  fake_.on_stop = [&] { from_stop = HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData); };
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  EXPECT_EQ(from_stop, HDV_E_NOT_READY);
}

TEST_F(InterruptTest, WaitReturnsOnceEnoughArrived) {
  BootWithMsi(fake_, device_);
  EXPECT_EQ(HdvSimWaitForInterrupts(1, 0), static_cast<HRESULT>(0x800705B4u));
  std::thread sender([&] {
    for (uint32_t i = 0; i < 3; ++i) HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData);
  });
  EXPECT_EQ(HdvSimWaitForInterrupts(3, 60000), HDV_S_OK);
  sender.join();
  EXPECT_EQ(HdvSimWaitForInterrupts(3, 0), HDV_S_OK);
}

TEST_F(InterruptTest, ConcurrentDeliveriesAreAllRecorded) {
  // 32 vectors: each thread sends on its own 8, cycling, so its order shows in the data.
  constexpr uint32_t kThreads = 4, kEach = 200;
  BootWithMsi(fake_, device_, 0x80);
  ASSERT_EQ(HdvSimConfigWrite(device_, 0x40, 0x00D15005), HDV_S_OK);  // multiple-message enable: 32
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(HdvDeliverGuestInterrupt(device_, kMsiAddress, 0x80 | t << 3 | (i & 7)), HDV_S_OK);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(HdvSimInterruptCount(), kThreads * kEach);
  std::vector<uint32_t> next(kThreads, 0);
  for (uint32_t i = 0; i < kThreads * kEach; ++i) {
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(i, nullptr, nullptr, &data), HDV_S_OK);
    const uint32_t thread = (data >> 3) & 3;
    EXPECT_EQ(data & 7, next[thread]++ & 7) << "one thread's deliveries keep their order";
  }
}

}  // namespace
}  // namespace hdvsim::testing
