// The fixture most simulator tests share: a clean simulator, one host and one instance of the
// fake device, and helpers for sections and doorbell events.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "hdv/hdv_entries.h"
#include "hdvsim.h"
#include "platform/os.h"
#include "support/fake_device.h"

namespace hdvsim::testing {

inline constexpr GUID kClassId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kInstanceA = {0xA0A0A0A0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 1}};
inline constexpr GUID kInstanceB = {0xB0B0B0B0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 2}};

inline HCS_SYSTEM FakeComputeSystem(uintptr_t n = 1) { return reinterpret_cast<HCS_SYSTEM>(0xC5000 + n * 0x10); }

// A doorbell event the test can poll: an eventfd on Linux, an auto-reset event on Windows.
class TestEvent {
 public:
  TestEvent();
  explicit TestEvent(HDV_HANDLE_T adopted) : handle_(adopted) {}
  TestEvent(const TestEvent&) = delete;
  TestEvent& operator=(const TestEvent&) = delete;
  ~TestEvent();
  HDV_HANDLE_T handle() const { return handle_; }
  // Whether it was signalled since the last call (consumes the signal).
  bool TakeSignal();
  // A second handle to the same event, for a TestEvent of its own.
  HDV_HANDLE_T DuplicateHandle() const;

 private:
  HDV_HANDLE_T handle_ = nullptr;
};

// A host-side section and the host's own read-write view of all of it.
struct TestSection {
  explicit TestSection(uint64_t size);
  HDV_HANDLE_T handle() const { return memory.handle(); }
  uint8_t* bytes() const { return view.data(); }
  os::SharedMemory memory;
  os::MappedView view;
};

// The accessible memory region that holds an address, [start, end); start == end when the
// address cannot be read (unmapped, or mapped without access).
struct AccessibleRegion {
  uintptr_t start = 0;
  uintptr_t end = 0;
};
AccessibleRegion RegionAround(const void* address);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HdvSimReset();
    ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host_), HDV_S_OK);
    ASSERT_EQ(CreateInstance(fake_, kInstanceA, &device_), HDV_S_OK);
  }
  void TearDown() override { HdvSimReset(); }

  HRESULT CreateInstance(FakeDevice& fake, const GUID& instance, HDV_DEVICE* device) {
    return HdvCreateDeviceInstance(host_, HdvDeviceTypePCI, &kClassId, &instance, &FakeDevice::kTable, &fake,
                                   device);
  }
  // Makes the BAR sizes known the way the VM learns them.
  void LearnBars(const std::array<uint32_t, HDV_PCI_BAR_COUNT>& masks) {
    fake_.SetBarMasks(masks);
    HDV_PCI_PNP_ID id{};
    uint32_t probed[HDV_PCI_BAR_COUNT] = {};
    ASSERT_EQ(HdvSimGetDetails(device_, &id, HDV_PCI_BAR_COUNT, probed), HDV_S_OK);
  }
  // Powers the device on and plays the guest driver: enumeration (Bus Master on) and a 64-bit
  // MSI capability programmed with kMsiAddress and data, as a device needs before it interrupts.
  static void BootWithMsi(FakeDevice& fake, HDV_DEVICE device, uint32_t data = kMsiData) {
    fake.SetUpIdentityAndMsi(true);
    fake.SetBarMasks({0xFFFFF000, 0, 0, 0, 0, 0});
    ASSERT_EQ(HdvSimPowerOn(device), HDV_S_OK);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(device, &found), HDV_S_OK);
    ASSERT_EQ(HdvSimProgramMsi(device, kMsiAddress, data), HDV_S_OK);
  }
  static constexpr uint64_t kMsiAddress = 0xFEE00000;
  static constexpr uint32_t kMsiData = 0x40;
  // Makes BAR 0's first page show the section's first page, writeable.
  HRESULT MapFirstPage(HDV_HANDLE_T section) {
    return HdvCreateSectionBackedMmioRange(device_, HDV_PCI_BAR0, 0, 1, HdvMmioMappingFlagWriteable, section, 0);
  }
  static std::string JournalLine(uint32_t index) {
    char buffer[512] = {};
    HdvSimJournalEntry(index, buffer, sizeof(buffer));
    return buffer;
  }

  FakeDevice fake_;
  HDV_HOST host_ = nullptr;
  HDV_DEVICE device_ = nullptr;
};

}  // namespace hdvsim::testing
