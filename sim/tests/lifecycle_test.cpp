// Powering a device on and off: callback order, configuration strings, failures, states.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

using Calls = std::vector<std::string>;
using LifecycleTest = SimTest;

TEST_F(LifecycleTest, PowerOnAndOffRunTheCallbacksInOrder) {
  const wchar_t* strings[] = {L"mode=fast", L"queues=4"};
  ASSERT_EQ(HdvSimSetConfigurationStrings(2, strings), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(fake_.Calls(), (Calls{"Initialize", "SetConfiguration", "GetDetails", "Start"}));
  EXPECT_EQ(fake_.ConfigurationStrings(), (std::vector<std::wstring>{L"mode=fast", L"queues=4"}));
  HdvSimDeviceInfo info{};
  ASSERT_EQ(HdvSimGetDeviceInfo(device_, &info), HDV_S_OK);
  EXPECT_EQ(info.started, 1);

  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  EXPECT_EQ(fake_.Calls(), (Calls{"Initialize", "SetConfiguration", "GetDetails", "Start", "Stop", "Teardown"}));
  ASSERT_EQ(HdvSimGetDeviceInfo(device_, &info), HDV_S_OK);
  EXPECT_EQ(info.started, 0);
}

TEST_F(LifecycleTest, ConfigurationStringsAreCopiedAndClearable) {
  std::wstring changing = L"before";
  const wchar_t* strings[] = {changing.c_str()};
  ASSERT_EQ(HdvSimSetConfigurationStrings(1, strings), HDV_S_OK);
  changing.assign(L"after!");
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(fake_.ConfigurationStrings(), (std::vector<std::wstring>{L"before"}));
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  ASSERT_EQ(HdvSimSetConfigurationStrings(0, nullptr), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_TRUE(fake_.ConfigurationStrings().empty());

  const wchar_t* with_null[] = {L"x", nullptr};
  EXPECT_EQ(HdvSimSetConfigurationStrings(2, with_null), HDV_E_POINTER);
  EXPECT_EQ(HdvSimSetConfigurationStrings(1, nullptr), HDV_E_POINTER);
}

struct FailingStep {
  const char* callback;
  Calls on_power_on;
  Calls on_power_off;  // what the clean-up power-off adds
};

TEST_F(LifecycleTest, PowerOnStopsAtTheFirstFailingCallback) {
  const FailingStep steps[] = {
      {"Initialize", {"Initialize"}, {}},
      {"SetConfiguration", {"Initialize", "SetConfiguration"}, {"Teardown"}},
      {"GetDetails", {"Initialize", "SetConfiguration", "GetDetails"}, {"Teardown"}},
      {"Start", {"Initialize", "SetConfiguration", "GetDetails", "Start"}, {"Teardown"}},
  };
  const HRESULT failure = static_cast<HRESULT>(0x80AA0001u);
  for (const FailingStep& step : steps) {
    FakeDevice fake;
    HDV_DEVICE device = nullptr;
    ASSERT_EQ(CreateInstance(fake, kInstanceB, &device), HDV_S_OK);
    fake.FailCallback(step.callback, failure);
    EXPECT_EQ(HdvSimPowerOn(device), failure) << step.callback;
    EXPECT_EQ(fake.Calls(), step.on_power_on) << step.callback;
    const HRESULT off = HdvSimPowerOff(device);
    Calls expected = step.on_power_on;
    expected.insert(expected.end(), step.on_power_off.begin(), step.on_power_off.end());
    EXPECT_EQ(fake.Calls(), expected) << step.callback;
    EXPECT_EQ(off, step.on_power_off.empty() ? static_cast<HRESULT>(0x8007139Fu) : HDV_S_OK) << step.callback;
    HdvSimReset();
    ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host_), HDV_S_OK);
  }
}

TEST_F(LifecycleTest, PowerCallsRefuseTheWrongState) {
  const HRESULT invalid_state = static_cast<HRESULT>(0x8007139Fu);
  EXPECT_EQ(HdvSimPowerOff(device_), invalid_state) << "never powered on";
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(HdvSimPowerOn(device_), invalid_state) << "already on";
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  EXPECT_EQ(HdvSimPowerOff(device_), invalid_state) << "already off";
  EXPECT_EQ(HdvSimPowerOn(device_), HDV_S_OK) << "a VM may power on again";
  EXPECT_EQ(HdvSimPowerOn(nullptr), HDV_E_HANDLE);
  EXPECT_EQ(HdvSimPowerOff(reinterpret_cast<HDV_DEVICE>(0x42)), HDV_E_HANDLE);
}

TEST_F(LifecycleTest, GetDetailsPassesItsArgumentsThrough) {
  HDV_PCI_PNP_ID id{};
  uint32_t probed[7] = {};
  EXPECT_EQ(HdvSimGetDetails(device_, &id, 5, probed), HDV_E_INVALIDARG) << "the fake's own check";
  EXPECT_EQ(HdvSimGetDetails(device_, nullptr, 6, probed), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimGetDetails(nullptr, &id, 6, probed), HDV_E_HANDLE);
  fake_.SetConfig(0, 0x56781234);
  EXPECT_EQ(HdvSimGetDetails(device_, &id, 6, probed), HDV_S_OK);
  EXPECT_EQ(id.VendorID, 0x1234);
  EXPECT_EQ(id.DeviceID, 0x5678);
}

}  // namespace
}  // namespace hdvsim::testing
