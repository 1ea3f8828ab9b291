// A process with no platform module at all: the library loads, and what needs HDV answers
// E_NOTIMPL through its status and its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libostrel/libostrel.h"
#include "../lib/support/log_capture.h"

namespace libostrel::testing {
namespace {

void* const kHcsSystem = reinterpret_cast<void*>(0x5157);
constexpr LibOstrelGuid kId = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST(AbsentPlatformModule, DeviceHostIsUnavailableWithENotImpl) {
  LogCapture log(3);
  const std::wstring line = Format(L"[libostrel] HdvInitializeDeviceHost failed(0x%x), hcs_system(%p)",
                                   0x80004001u, kHcsSystem);
  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusDeviceHostUnavailable);
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{line});

  // The guard was cleared, so a device asks again and gets the same answer.
  log.Clear();
  LibOstrelPciDev* device = nullptr;
  EXPECT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kId, &kId), LibOstrelStatusDeviceHostUnavailable);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{line});
  LibOstrelDeleteDeviceHost();
}

TEST(AbsentPlatformModule, ExportsThatNeedNoHdvStillWork) {
  LibOstrelVersion version{};
  EXPECT_EQ(LibOstrelGetVersion(&version), LibOstrelStatusSuccess);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(LibOstrelRegisterLogFn(nullptr), LibOstrelStatusSuccess);
}

}  // namespace
}  // namespace libostrel::testing
