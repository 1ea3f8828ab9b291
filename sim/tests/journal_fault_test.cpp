// The journal of entry calls, injected faults, and reset.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

using JournalTest = SimTest;

TEST_F(JournalTest, RecordsEachCallWithArgumentsAndResult) {
  HdvSimReset();
  HDV_HOST host = nullptr;
  ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host), HDV_S_OK);
  EXPECT_EQ(HdvDeliverGuestInterrupt(nullptr, 0xFEE00000, 0x41), HDV_E_HANDLE);
  ASSERT_EQ(HdvSimJournalCount(), 2u);
  EXPECT_EQ(JournalLine(1), "HdvDeliverGuestInterrupt(dev=0x0, msi_address=0xfee00000, msi_data=0x41) -> 0x80070006");
  EXPECT_EQ(JournalLine(0).rfind("HdvInitializeDeviceHost(compute_system=0xc5010, device_host=0x", 0), 0u)
      << JournalLine(0);
  EXPECT_NE(JournalLine(0).find(") -> 0x0"), std::string::npos);
  EXPECT_EQ(HdvSimJournalCountOf("HdvDeliverGuestInterrupt"), 1u);
  EXPECT_EQ(HdvSimJournalCountOf("HdvDeliverGuest"), 0u) << "names match exactly";
  EXPECT_EQ(HdvSimJournalCountOf(nullptr), 0u);
}

TEST_F(JournalTest, EntryCopiesAreCutToCapacity) {
  HdvDeliverGuestInterrupt(device_, 1, 2);
  const uint32_t last = HdvSimJournalCount() - 1;
  const uint32_t length = HdvSimJournalEntry(last, nullptr, 0);
  ASSERT_GT(length, 10u);
  char small[8];
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(HdvSimJournalEntry(last, small, sizeof(small)), length);
  EXPECT_STREQ(small, "HdvDeli");
  EXPECT_EQ(HdvSimJournalEntry(last + 1, small, sizeof(small)), 0u);
  HdvSimClearJournal();
  EXPECT_EQ(HdvSimJournalCount(), 0u);
}

TEST_F(JournalTest, KeepsTheLatestLinesOnly) {
  constexpr uint32_t kKept = 1u << 16;
  ASSERT_EQ(HdvSimJournalCountOf("HdvCreateDeviceInstance"), 1u);
  for (uint32_t i = 0; i < kKept; ++i) HdvTeardownDeviceHost(nullptr);
  EXPECT_EQ(HdvSimJournalCount(), kKept);
  EXPECT_EQ(HdvSimJournalCountOf("HdvCreateDeviceInstance"), 0u) << "the oldest lines went first";
  EXPECT_EQ(JournalLine(kKept - 1), "HdvTeardownDeviceHost(device_host=0x0) -> 0x80070006");
}

TEST_F(JournalTest, GuidsAreRecordedInRegistryForm) {
  FakeDevice other;
  HDV_DEVICE device = nullptr;
  ASSERT_EQ(CreateInstance(other, kInstanceB, &device), HDV_S_OK);
  EXPECT_NE(JournalLine(HdvSimJournalCount() - 1).find("instance_id={b0b0b0b0-0001-0002-0909-090909090902}"),
            std::string::npos)
      << JournalLine(HdvSimJournalCount() - 1);
}

using FaultTest = SimTest;

TEST_F(FaultTest, AnEntryAnswersTheFaultForExactlyTheNextCalls) {
  const HRESULT fault = static_cast<HRESULT>(0x8007001Fu);
  BootWithMsi(fake_, device_);
  ASSERT_EQ(HdvSimInjectFault("HdvDeliverGuestInterrupt", fault, 2), HDV_S_OK);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData), fault);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData), fault);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, kMsiAddress, kMsiData), HDV_S_OK);
  EXPECT_EQ(HdvSimInterruptCount(), 1u) << "a faulted call does nothing";
  EXPECT_EQ(HdvSimJournalCountOf("HdvDeliverGuestInterrupt"), 3u) << "faulted calls are journalled too";
  EXPECT_NE(JournalLine(HdvSimJournalCount() - 2).find("-> 0x8007001f"), std::string::npos);
}

TEST_F(FaultTest, AFaultedCallLeavesOutParametersAlone) {
  ASSERT_EQ(HdvSimInjectFault("HdvInitializeDeviceHost", HDV_E_FAIL, 1), HDV_S_OK);
  HDV_HOST host = nullptr;
  EXPECT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(7), &host), HDV_E_FAIL);
  EXPECT_EQ(host, nullptr);
  ASSERT_EQ(HdvSimInjectFault("HdvCreateGuestMemoryAperture", HDV_S_FALSE, 1), HDV_S_OK);
  void* aperture = nullptr;
  EXPECT_EQ(HdvCreateGuestMemoryAperture(device_, 0, 16, 0, &aperture), HDV_S_FALSE);
  EXPECT_EQ(aperture, nullptr);
  EXPECT_EQ(HdvSimApertureCount(), 0u);
}

TEST_F(FaultTest, FaultsCanBeReplacedAndRemoved) {
  ASSERT_EQ(HdvSimInjectFault("HdvCreateDeviceInstance", HDV_E_FAIL, 5), HDV_S_OK);
  ASSERT_EQ(HdvSimInjectFault("HdvCreateDeviceInstance", HDV_E_OUTOFMEMORY, 1), HDV_S_OK);
  FakeDevice other;
  HDV_DEVICE device = nullptr;
  EXPECT_EQ(CreateInstance(other, kInstanceB, &device), HDV_E_OUTOFMEMORY);
  EXPECT_EQ(CreateInstance(other, kInstanceB, &device), HDV_S_OK) << "the replacing fault had one call";
  ASSERT_EQ(HdvSimInjectFault("HdvTeardownDeviceHost", HDV_E_FAIL, 3), HDV_S_OK);
  ASSERT_EQ(HdvSimInjectFault("HdvTeardownDeviceHost", HDV_E_FAIL, 0), HDV_S_OK);
  EXPECT_EQ(HdvTeardownDeviceHost(host_), HDV_S_OK);
}

TEST_F(FaultTest, OnlyEntryNamesTakeFaults) {
  EXPECT_EQ(HdvSimInjectFault("HdvSimPowerOn", HDV_E_FAIL, 1), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimInjectFault("hdvdeliverguestinterrupt", HDV_E_FAIL, 1), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimInjectFault(nullptr, HDV_E_FAIL, 1), HDV_E_POINTER);
}

TEST_F(FaultTest, ResetClearsEverything) {
  ASSERT_EQ(HdvSimInjectFault("HdvDeliverGuestInterrupt", HDV_E_FAIL, 9), HDV_S_OK);
  void* aperture = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, 0, 16, 0, &aperture), HDV_S_OK);
  ASSERT_EQ(HdvSimSetGuestRamSize(4096), HDV_S_OK);
  HdvSimReset();
  EXPECT_EQ(HdvSimHostCount(), 0u);
  EXPECT_EQ(HdvSimDeviceCount(), 0u);
  EXPECT_EQ(HdvSimApertureCount(), 0u);
  EXPECT_EQ(HdvSimJournalCount(), 0u);
  EXPECT_EQ(HdvSimGuestRamSize(), 16ull << 20);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0, 0), HDV_E_HANDLE) << "no fault, and the device is stale";
  HdvSimDeviceInfo info{};
  EXPECT_EQ(HdvSimGetDeviceInfo(device_, &info), HDV_E_HANDLE);
}

}  // namespace
}  // namespace hdvsim::testing
