// The logger: thresholds, delivery, truncation, the 8-bit line and the three exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/ostrel_logger.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

// Checks the process-wide logger both directly, through Logger(), and through the exports that set
// its callback and level. A line passes the threshold, is formatted and cut to length, and then
// goes to the one registered callback. LogCapture serves as that callback in most tests and sets
// the threshold as well, while one test registers a plain function to see the line that
// registration itself writes. Callback and level outlive a test, so the state is reset before and
// after each one.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }
};

TEST_F(LoggingTest, ThresholdDecidesWhichLevelsArrive) {
  struct Case {
    uint32_t threshold;
    bool error, warning, info, debug;
  };
  // A level arrives when it is not above the threshold, so 0 blocks everything and 4 already lets
  // all four levels through. The comparison must be unsigned: 0x80000000 and 0xFFFFFFFF would be
  // negative as signed values and would block every line.
  const Case cases[] = {
      {0, false, false, false, false}, {1, true, false, false, false},     {2, true, true, false, false},
      {3, true, true, true, false},    {4, true, true, true, true},        {5, true, true, true, true},
      {0x80000000u, true, true, true, true}, {0xFFFFFFFFu, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    LogCapture log(c.threshold);
    for (uint32_t level = 1; level <= 4; ++level) Logger().Write(level, L"[libostrel] level %u", level);
    EXPECT_EQ(log.Contains(L"[libostrel] level 1"), c.error);
    EXPECT_EQ(log.Contains(L"[libostrel] level 2"), c.warning);
    EXPECT_EQ(log.Contains(L"[libostrel] level 3"), c.info);
    EXPECT_EQ(log.Contains(L"[libostrel] level 4"), c.debug);
  }
}

TEST_F(LoggingTest, LinesArriveWithTheirLevelAndExactlyAsFormatted) {
  LogCapture log(4);
  // The last argument is the largest 64-bit value, which would print as -1 if it were taken as
  // signed.
  Logger().Write(LibOstrelLogLevelError, L"[libostrel] a(%d) b(%u) c(0x%x) d(%llu)", -5, 7u, 0xBEEFu,
                 18446744073709551615ull);
  ExpectOnlyLine(log.lines(), LibOstrelLogLevelError, L"[libostrel] a(-5) b(7) c(0xbeef) d(18446744073709551615)");
}

TEST_F(LoggingTest, LongLineIsCutAfter4095Characters) {
  LogCapture log(4);
  const std::wstring long_text(5000, L'x');
  // The lengths lie around the limit: 4094 and 4095 arrive whole, 4096 loses one character and
  // 5000 loses 905.
  for (const size_t length : {size_t{4094}, size_t{4095}, size_t{4096}, size_t{5000}}) {
    SCOPED_TRACE(length);
    // Without this the lines of earlier lengths would still be there and the size check below
    // would fail.
    log.Clear();
    // %ls names a wide string on every platform, while the meaning of %s in a wide format differs
    // between C libraries.
    Logger().Write(LibOstrelLogLevelError, L"%ls", long_text.substr(0, length).c_str());
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], long_text.substr(0, std::min<size_t>(length, 4095)));
  }
}

TEST_F(LoggingTest, NarrowLineIsWidenedAndCut) {
  LogCapture log(4);
  Logger().WriteNarrow(LibOstrelLogLevelInfo, "[libostrel] [PciDevice] CreateMmioRegionMappings %u %x", 2u, 0x1fu);
  const std::string long_text(6000, 'y');
  Logger().WriteNarrow(LibOstrelLogLevelInfo, "%s", long_text.c_str());
  Logger().WriteNarrow(LibOstrelLogLevelInfo, "%s", "");
  // Level 5 is above threshold 4, so only three of the four writes arrive.
  Logger().WriteNarrow(LibOstrelLogLevelDebug + 1, "%s", "dropped");
  const auto texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], L"[libostrel] [PciDevice] CreateMmioRegionMappings 2 1f");
  EXPECT_EQ(texts[1], std::wstring(4095, L'y'));
  // An empty text is still delivered, as an empty line.
  EXPECT_EQ(texts[2], L"");
}

TEST_F(LoggingTest, NothingArrivesWithoutACallback) {
  // Even the highest threshold enables nothing while no callback is registered.
  LibOstrelSetOstrelLoggerLevel(0xFFFFFFFFu);
  EXPECT_FALSE(Logger().Enabled(LibOstrelLogLevelError));
  {
    LogCapture log(4);
    EXPECT_TRUE(Logger().Enabled(LibOstrelLogLevelDebug));
    EXPECT_EQ(LibOstrelRegisterLogFn(nullptr), LibOstrelStatusSuccess);
    // The threshold is raised again after the callback is gone, so only the missing callback can
    // explain the result below.
    LibOstrelSetOstrelLoggerLevel(0xFFFFFFFFu);
    EXPECT_FALSE(Logger().Enabled(LibOstrelLogLevelError));
    Logger().Write(LibOstrelLogLevelError, L"[libostrel] lost");
    Logger().WriteNarrow(LibOstrelLogLevelError, "[libostrel] lost");
    EXPECT_TRUE(log.lines().empty());
  }
}

// The log callback gets no context pointer, so the lines it collects have to live in static
// storage.
std::vector<std::wstring>& OwnLines() {
  static std::vector<std::wstring> lines;
  return lines;
}
void OwnLog(uint32_t, const wchar_t* text) { OwnLines().push_back(text); }

TEST_F(LoggingTest, RegisterLogFnDeliversItsOwnLineToTheNewCallback) {
  // The static list survives the test, and a repeated run in the same process would otherwise
  // start with old lines.
  OwnLines().clear();
  // Registering writes its line at once, so the level has to be set beforehand.
  LibOstrelSetOstrelLoggerLevel(4);
  ASSERT_EQ(LibOstrelRegisterLogFn(&OwnLog), LibOstrelStatusSuccess);
  ASSERT_EQ(OwnLines().size(), 1u);
  EXPECT_EQ(OwnLines()[0],
            Format(L"[libostrel] LibOstrelRegisterLogFn was called, fn_log(%p)", reinterpret_cast<void*>(&OwnLog)));
  ASSERT_EQ(LibOstrelRegisterLogFn(nullptr), LibOstrelStatusSuccess);
  LibOstrelVersion version;
  // At level 4 this call writes a line, but there is no callback left to get it. The line of the
  // null registration did not reach the old callback either, so the count stays at one.
  LibOstrelGetVersion(&version);
  EXPECT_EQ(OwnLines().size(), 1u) << "nothing arrives after registering null";
}

void ReportSink(uint32_t, const wchar_t*) { ADD_FAILURE() << "the report callback is never called"; }

TEST_F(LoggingTest, RegistrationLinesNameTheCallAndTheAddress) {
  LogCapture log(4);
  ASSERT_EQ(LibOstrelRegisterReportFn(&ReportSink), LibOstrelStatusSuccess);
  EXPECT_TRUE(log.Contains(Format(L"[libostrel] LibOstrelRegisterReportFn was called, fn_report(%p)",
                                  reinterpret_cast<void*>(&ReportSink))));
  // Creating and deleting a device gives the library an occasion to report something; ReportSink
  // fails the test if it is called.
  LibOstrelPciDev* device = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  LibOstrelDeletePciDev(device);
  EXPECT_EQ(LibOstrelRegisterReportFn(nullptr), LibOstrelStatusSuccess);
}

TEST_F(LoggingTest, GetVersionStoresTheVersionAndLogsAtDebug) {
  EXPECT_EQ(LibOstrelGetVersion(nullptr), LibOstrelStatusInvalidArgument);
  LogCapture log(3);
  // Values that the library does not store, so the checks below prove that both fields were
  // written.
  LibOstrelVersion version{-1, -1};
  ASSERT_EQ(LibOstrelGetVersion(&version), LibOstrelStatusSuccess);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 0);
  EXPECT_TRUE(log.lines().empty()) << "a level-4 line at threshold 3";
  LibOstrelSetOstrelLoggerLevel(4);
  ASSERT_EQ(LibOstrelGetVersion(&version), LibOstrelStatusSuccess);
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{L"[libostrel] LibOstrelGetVersion was called, version(1, 0)"});
  // Drops the version line, so that the check below sees only what the refused call writes.
  log.Clear();
  EXPECT_EQ(LibOstrelGetVersion(nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoggingTest, SetLevelItselfLogsNothing) {
  LogCapture log(4);
  LibOstrelSetOstrelLoggerLevel(4);
  // Threshold 0 would hide a line about the change itself, so the level is also set to 4 before
  // and after it, where such a line would be seen.
  LibOstrelSetOstrelLoggerLevel(0);
  LibOstrelSetOstrelLoggerLevel(4);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace libostrel::testing
