// Teardown and reset against callbacks already under way, and the table a device handed over.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

using CallbackLifetimeTest = SimTest;

// A guest read is inside the device's callback when the host process tears the device host
// down (or the test resets the simulator) and frees the device right after. The callback
// waits until the teardown has cut the device off, then touches the device: the teardown must
// not have returned before the callback ended, or the device is already freed.
TEST_F(CallbackLifetimeTest, TeardownAndResetReturnOnlyAfterRunningCallbacksEnded) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case& c : {Case{"host teardown", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_unique<FakeDevice>();
    HDV_DEVICE device = nullptr;
    ASSERT_EQ(CreateInstance(*fake, kInstanceB, &device), HDV_S_OK);
    std::atomic<bool> inside{false}, callback_ended{false}, ended_before_return{false};
    FakeDevice* raw = fake.get();
    fake->on_read = [&, raw] {
      inside = true;
      HdvSimDeviceInfo info{};
      // Until the teardown has marked the device (bounded: the test fails rather than hangs).
      for (int i = 0; i < 10000; ++i) {
        if (HdvSimGetDeviceInfo(device, &info) != HDV_S_OK || info.functional == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // give a wrong teardown time to return
      raw->SetConfig(0x80, 1);                                    // the device is still there
      callback_ended = true;
    };
    std::thread guest([&] {
      uint32_t data = 0;
      HdvSimBarRead(device, 0, 0, 4, &data);
    });
    while (!inside) std::this_thread::yield();
    if (c.reset) {
      HdvSimReset();
    } else {
      ASSERT_EQ(HdvTeardownDeviceHost(host_), HDV_S_OK);
    }
    ended_before_return = callback_ended.load();
    fake.reset();  // the host process frees the device once HDV can no longer call it
    guest.join();
    EXPECT_TRUE(ended_before_return);
    HdvSimReset();
    ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host_), HDV_S_OK);
  }
}

TEST_F(CallbackLifetimeTest, NoCallbackStartsAfterTeardown) {
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  ASSERT_EQ(HdvTeardownDeviceHost(host_), HDV_S_OK);
  const size_t calls = fake_.Calls().size();
  uint32_t value = 0;
  EXPECT_EQ(HdvSimConfigRead(device_, 0, &value), HDV_E_NOT_READY);
  EXPECT_EQ(HdvSimBarRead(device_, 0, 0, 4, &value), HDV_E_NOT_READY);
  EXPECT_EQ(HdvSimPowerOff(device_), HDV_E_NOT_READY);
  EXPECT_EQ(fake_.Calls().size(), calls);
}

TEST_F(CallbackLifetimeTest, ACallbackMayTearItsOwnHostDown) {
  HRESULT from_callback = HDV_E_FAIL;
  fake_.on_read = [&] { from_callback = HdvTeardownDeviceHost(host_); };
  uint32_t data = 0;
  ASSERT_EQ(HdvSimBarRead(device_, 0, 0, 4, &data), HDV_S_OK);  // returns: it waits for no one but itself
  EXPECT_EQ(from_callback, HDV_S_OK);
  fake_.on_read = [] { HdvSimReset(); };
  HDV_HOST host = nullptr;
  HDV_DEVICE device = nullptr;
  ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(2), &host), HDV_S_OK);
  ASSERT_EQ(
      HdvCreateDeviceInstance(host, HdvDeviceTypePCI, &kClassId, &kInstanceA, &FakeDevice::kTable, &fake_, &device),
      HDV_S_OK);
  EXPECT_EQ(HdvSimBarRead(device, 0, 0, 4, &data), HDV_S_OK) << "a reset from inside a callback";
  EXPECT_EQ(HdvSimDeviceCount(), 0u);
}

// HDV does not say it copies the table, so the simulator calls through the one it was given:
// a device whose table changes (or is freed) after creation shows it.
TEST_F(CallbackLifetimeTest, CallbacksGoThroughTheTableTheDeviceGave) {
  struct Swapped {
    static HRESULT HDV_CALLBACK ReadConfig(void*, uint32_t, uint32_t* value) {
      *value = 0x5A5A5A5A;
      return HDV_S_OK;
    }
  };
  auto table = std::make_unique<HDV_PCI_DEVICE_INTERFACE>(FakeDevice::kTable);
  FakeDevice fake;
  HDV_DEVICE device = nullptr;
  ASSERT_EQ(HdvCreateDeviceInstance(host_, HdvDeviceTypePCI, &kClassId, &kInstanceB, table.get(), &fake, &device),
            HDV_S_OK);
  table->ReadConfigSpace = &Swapped::ReadConfig;
  uint32_t value = 0;
  ASSERT_EQ(HdvSimConfigRead(device, 0, &value), HDV_S_OK);
  EXPECT_EQ(value, 0x5A5A5A5Au);
}

}  // namespace
}  // namespace hdvsim::testing
