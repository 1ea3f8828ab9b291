// MSI delivery: recording, the states that refuse it, waiting, delivery from many threads.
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
  ASSERT_EQ(HdvDeliverGuestInterrupt(device_, 0xFEE00000, 0x41), HDV_S_OK) << "never powered on";
  ASSERT_EQ(HdvDeliverGuestInterrupt(other, 0x1234, 0xFFFFFFFF), HDV_S_OK) << "values are not judged";
  ASSERT_EQ(HdvSimInterruptCount(), 2u);
  HDV_DEVICE device = nullptr;
  uint64_t address = 0;
  uint32_t data = 0;
  ASSERT_EQ(HdvSimInterruptAt(0, &device, &address, &data), HDV_S_OK);
  EXPECT_EQ(device, device_);
  EXPECT_EQ(address, 0xFEE00000u);
  EXPECT_EQ(data, 0x41u);
  ASSERT_EQ(HdvSimInterruptAt(1, &device, &address, &data), HDV_S_OK);
  EXPECT_EQ(device, other);
  EXPECT_EQ(address, 0x1234u);
  EXPECT_EQ(data, 0xFFFFFFFFu);
  EXPECT_EQ(HdvSimInterruptAt(2, &device, nullptr, nullptr), HDV_E_INVALIDARG);
  HdvSimClearInterrupts();
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
}

TEST_F(InterruptTest, AStoppedDeviceRefusesUntilItStartsAgain) {
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0xFEE00000, 1), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0xFEE00000, 2), HDV_E_NOT_READY);
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0xFEE00000, 3), HDV_S_OK);
  EXPECT_EQ(HdvSimInterruptCount(), 2u) << "the refused one is not recorded";
}

TEST_F(InterruptTest, StopRefusesInterruptsSentFromItsOwnCallback) {
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  HRESULT from_stop = HDV_S_OK;
  fake_.on_stop = [&] { from_stop = HdvDeliverGuestInterrupt(device_, 0xFEE00000, 9); };
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  EXPECT_EQ(from_stop, HDV_E_NOT_READY);
}

TEST_F(InterruptTest, WaitReturnsOnceEnoughArrived) {
  EXPECT_EQ(HdvSimWaitForInterrupts(1, 0), static_cast<HRESULT>(0x800705B4u));
  std::thread sender([&] {
    for (uint32_t i = 0; i < 3; ++i) HdvDeliverGuestInterrupt(device_, 0xFEE00000, i);
  });
  EXPECT_EQ(HdvSimWaitForInterrupts(3, 60000), HDV_S_OK);
  sender.join();
  EXPECT_EQ(HdvSimWaitForInterrupts(3, 0), HDV_S_OK);
}

TEST_F(InterruptTest, ConcurrentDeliveriesAreAllRecorded) {
  constexpr uint32_t kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0xFEE00000 + t, i), HDV_S_OK);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(HdvSimInterruptCount(), kThreads * kEach);
  std::vector<uint32_t> next(kThreads, 0);
  for (uint32_t i = 0; i < kThreads * kEach; ++i) {
    uint64_t address = 0;
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(i, nullptr, &address, &data), HDV_S_OK);
    const auto thread = static_cast<uint32_t>(address - 0xFEE00000);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(data, next[thread]++) << "one thread's deliveries keep their order";
  }
}

}  // namespace
}  // namespace hdvsim::testing
