// Callbacks that call back into the simulator, and guest accesses racing range changes.
#include <atomic>
#include <thread>

#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

using ReentrancyTest = SimTest;

TEST_F(ReentrancyTest, CallbacksMayCallHdvEntriesAndControlCalls) {
  fake_.SetBarMasks({0xFFFFF000, 0, 0, 0, 0, 0});
  HRESULT from_start = HDV_E_FAIL;
  fake_.on_start = [&] {
    from_start = HdvSimGetDeviceInfo(device_, nullptr);
    uint32_t value = 0;
    EXPECT_EQ(HdvSimConfigRead(device_, 0, &value), HDV_S_OK);
  };
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(from_start, HDV_E_POINTER);

  HRESULT from_read = HDV_E_FAIL;
  fake_.on_read = [&] {
    uint8_t byte = 0;
    from_read = HdvReadGuestMemory(device_, 0, 1, &byte);
  };
  uint32_t data = 0;
  ASSERT_EQ(HdvSimBarRead(device_, 0, 0, 4, &data), HDV_S_OK);
  EXPECT_EQ(from_read, HDV_S_OK);
}

TEST_F(ReentrancyTest, APowerCallFromInsideAPowerCallIsRefused) {
  HRESULT nested = HDV_S_OK;
  fake_.on_start = [&] { nested = HdvSimPowerOn(device_); };
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(nested, static_cast<HRESULT>(0x8007139Fu));
}

TEST_F(ReentrancyTest, GuestAccessesRaceRangeCreationAndDestruction) {
  TestSection section(HDV_PAGE_SIZE);
  std::memset(section.bytes(), 0x5C, HDV_PAGE_SIZE);
  std::atomic<bool> done{false};
  std::thread guest([&] {
    while (!done.load()) {
      uint32_t data = 0;
      ASSERT_EQ(HdvSimBarRead(device_, 0, 0x10, 4, &data), HDV_S_OK);
      ASSERT_TRUE(data == 0x5C5C5C5Cu || data == 0x13121110u) << std::hex << data;  // section or intercept
    }
  });
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(MapFirstPage(section.handle()), HDV_S_OK);
    ASSERT_EQ(HdvDestroySectionBackedMmioRange(device_, HDV_PCI_BAR0, 0), HDV_S_OK);
  }
  done = true;
  guest.join();
}

}  // namespace
}  // namespace hdvsim::testing
