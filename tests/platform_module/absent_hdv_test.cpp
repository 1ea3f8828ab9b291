// A process with no platform module at all: the library loads, says once per attempt why HDV is
// missing, and what needs HDV answers E_NOTIMPL through its status and its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libostrel/libostrel.h"
#include "../lib/support/log_capture.h"

namespace libostrel::testing {
namespace {

void* const kHcsSystem = reinterpret_cast<void*>(0x5157);
constexpr LibOstrelGuid kId = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

// The warning names the module and what the system said: Windows' error code 126 is
// ERROR_MOD_NOT_FOUND; Linux's dlopen gives no code, only dlerror's text.
#if defined(_WIN32)
const std::wstring kLoadWarning =
    L"[libostrel] LoadLibraryExW(vmdevicehost.dll) from the system directory failed(126)";
#else
const std::wstring kLoadWarning =
    L"[libostrel] dlopen(libvmdevicehost.so) failed: libvmdevicehost.so: cannot open shared object file: "
    L"No such file or directory";
#endif

// Each attempt that meets the missing module says why with one warning, then writes the line and
// answers the status it always did.
void ExpectUnavailableLines(const LogCapture& log) {
  const std::wstring error = Format(L"[libostrel] HdvInitializeDeviceHost failed(0x%x), hcs_system(%p)",
                                    0x80004001u, kHcsSystem);
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, uint32_t{LibOstrelLogLevelWarning});
  EXPECT_EQ(lines[0].text, kLoadWarning);
  EXPECT_EQ(lines[1].level, uint32_t{LibOstrelLogLevelError});
  EXPECT_EQ(lines[1].text, error);
}

TEST(AbsentPlatformModule, DeviceHostIsUnavailableWithENotImpl) {
  LogCapture log(3);
  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusDeviceHostUnavailable);
  ExpectUnavailableLines(log);

  // The guard was cleared, so a device asks again and gets the same answer.
  log.Clear();
  LibOstrelPciDev* device = nullptr;
  EXPECT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kId, &kId), LibOstrelStatusDeviceHostUnavailable);
  EXPECT_EQ(device, nullptr);
  ExpectUnavailableLines(log);
  LibOstrelDeleteDeviceHost();
}

// The warning is a level-2 line: a threshold of 1 keeps only the error.
TEST(AbsentPlatformModule, ThresholdOneDropsTheWarningOnly) {
  LogCapture log(1);
  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusDeviceHostUnavailable);
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, uint32_t{LibOstrelLogLevelError});
}

TEST(AbsentPlatformModule, ExportsThatNeedNoHdvStillWork) {
  LibOstrelVersion version{};
  EXPECT_EQ(LibOstrelGetVersion(&version), LibOstrelStatusSuccess);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(LibOstrelRegisterLogFn(nullptr), LibOstrelStatusSuccess);
}

}  // namespace
}  // namespace libostrel::testing
