// Section-backed MMIO regions: real sections shared with the guest, page arithmetic,
// replacement, failure lines, caller-supplied sections and deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/pci_device.h"
#include "platform/platform.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"
#include "support/os_handle.h"
#include "support/sim_journal.h"

namespace libostrel::testing {
namespace {

// Drives the exported MMIO region calls against a simulated HDV and checks each outcome from
// several sides: the returned status, the library's own region count, the simulator's ranges and
// call journal, and the captured log lines. The fixture registers a device before each of its
// tests, since guest reads and writes and range look-ups go through the HDV handle that
// registration yields. Library records are found by byte offset while HDV works in pages of 4096
// bytes, and many tests turn on that difference. The final test stands outside the fixture and
// builds and deletes its own devices in a loop.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr const char* kCreateRange = "HdvCreateSectionBackedMmioRange";
constexpr const char* kDestroyRange = "HdvDestroySectionBackedMmioRange";

// The text of the level-3 line that a range request writes.
std::wstring CreateLine(unsigned bar, unsigned offset_pages, unsigned length_pages, void* section) {
  // The BAR is printed in decimal and the other values in hex without a prefix, so a region at
  // page 0x10 shows as 10. The handle is cut to its low 32 bits to fit %x, so the expected text
  // carries only that part of a wider handle.
  return Format(L"[libostrel] [PciDevice] CreateMmioRegionMappings %u %x %x %x", bar, offset_pages, length_pages,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(section)));
}

// A paging-file section and a view of it, as a host process would make them itself.
struct CallerSection {
  // The error codes are dropped here, so a failure shows only as an empty section or view. Tests
  // can check both members before they use the memory.
  explicit CallerSection(uint64_t size) {
    uint32_t error = 0;
    section = platform::Section::CreatePagingFile(size, &error);
    view = platform::View::MapWhole(section, &error);
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(view.address()); }
  // A byte written through the caller's view (so it must still be mapped) shows in a new view
  // of the section (so the section must still be open and mappable).
  void ExpectStillUsable(uint64_t offset, uint8_t byte) const {
    // The offset must lie inside the size given to the constructor. The fatal check below leaves
    // only this helper, not the test that called it.
    bytes()[offset] = byte;
    uint32_t error = 0;
    const platform::View again = platform::View::MapWhole(section, &error);
    ASSERT_TRUE(again) << "the caller's section no longer maps, error " << error;
    EXPECT_EQ(static_cast<uint8_t*>(again.address())[offset], byte);
  }
  // Members are destroyed in reverse order of declaration, so the view is released before the
  // section it was made from.
  platform::Section section;
  platform::View view;
};

class RegionTest : public DeviceTest {
 protected:
  // The base set-up has to come before registration. A fatal failure here makes the test framework
  // skip the test body, so tests can use hdv_ without checking it again.
  void SetUp() override {
    DeviceTest::SetUp();
    hdv_ = Register();
    ASSERT_NE(hdv_, nullptr);
  }

  // The checks are non-fatal because the fatal ones cannot be used in a function that returns a
  // value. After a failure the test goes on, and the pointer may be null, so a caller that writes
  // through it should test it first.
  uint8_t* CreateEx(uint8_t bar, uint64_t offset, uint64_t size) {
    void* address = nullptr;
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, bar, offset, size, &address), LibOstrelStatusSuccess);
    EXPECT_NE(address, nullptr);
    return static_cast<uint8_t*>(address);
  }
  // The look-up takes a page number, not a byte offset: a region made at 0x4000 is found at page
  // 4. A missing range is recorded as a non-fatal failure that names the BAR and page.
  void* RangeSection(uint32_t bar, uint64_t offset_pages, uint64_t* length_pages = nullptr) {
    HDV_HANDLE_T section = nullptr;
    EXPECT_TRUE(HdvSimRangeAt(hdv_, bar, offset_pages, length_pages, &section))
        << "no range at bar " << bar << " page " << offset_pages;
    return section;
  }
  // This counts the library's records, not HDV's ranges. Comparing it with HdvSimRangeCount shows
  // whether the two sides agree after a failure or a destroy.
  size_t RegionCount(uint8_t bar) { return PciDevice::FromHandle(device_)->RegionCount(bar); }

  HDV_DEVICE hdv_ = nullptr;
};

TEST_F(RegionTest, HostAndGuestShareTheMemoryOfALibraryOwnedRegion) {
  uint8_t* memory = CreateEx(2, 0, 0x2000);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(RegionCount(2), 1u);
  uint64_t length_pages = 0;
  RangeSection(2, 0, &length_pages);
  EXPECT_EQ(length_pages, 2u);

  const uint32_t from_host = 0xCAFEF00D;
  // Offset 0x1008 lies in the second page, so this also shows that the guest's range goes past the
  // first one. The opposite direction is tried below at 0x10, in the first page.
  std::memcpy(memory + 0x1008, &from_host, sizeof from_host);
  uint32_t seen_by_guest = 0;
  ASSERT_EQ(HdvSimBarRead(hdv_, 2, 0x1008, sizeof seen_by_guest, &seen_by_guest), HDV_S_OK);
  EXPECT_EQ(seen_by_guest, from_host);

  const uint64_t from_guest = 0x0123456789ABCDEFull;
  ASSERT_EQ(HdvSimBarWrite(hdv_, 2, 0x10, sizeof from_guest, &from_guest), HDV_S_OK);
  uint64_t seen_by_host = 0;
  std::memcpy(&seen_by_host, memory + 0x10, sizeof seen_by_host);
  EXPECT_EQ(seen_by_host, from_guest);
}

// HDV counts whole pages: the byte offset and size are shifted right by 12, and a region
// smaller than a page asks for no page at all, which HDV refuses.
TEST_F(RegionTest, OffsetsAndSizesReachHdvInWholePages) {
  struct Case {
    uint8_t bar;
    uint64_t offset;
    uint64_t size;
    uint64_t offset_pages;
    uint64_t length_pages;
    LibOstrelStatus status;
  };
  // Each case has its own BAR, so no region replaces or overlaps another. Both values round down:
  // size 0x2FFF gives 2 pages, not 3, and offset 0x1800 gives page 1. Size 0x800 gives 0 pages, so
  // that request does reach HDV and is refused there.
  const Case cases[] = {
      {1, 0x1800, 0x1800, 1, 1, LibOstrelStatusSuccess},
      {2, 0, 0x1000, 0, 1, LibOstrelStatusSuccess},
      {3, 0x3000, 0x2FFF, 3, 2, LibOstrelStatusSuccess},
      {4, 0x10000, 0x800, 0x10, 0, LibOstrelStatusMmioRegionMapFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset << " size 0x" << c.size);
    void* address = nullptr;
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, c.bar, c.offset, c.size, &address), c.status);
    // The journal grows with each pass of the loop, so the newest request is the last entry. A
    // refused request is journalled as well, which lets the failing case be checked in the same
    // way.
    const auto requests = JournalEntriesOf(kCreateRange);
    ASSERT_FALSE(requests.empty());
    char expected[128];
    // The text starts and ends at separators, so a page count of 0x1 cannot match the start of
    // 0x10.
    std::snprintf(expected, sizeof expected, ", bar=%u, offset_pages=0x%llx, length_pages=0x%llx, flags=0x1, ",
                  static_cast<unsigned>(c.bar), static_cast<unsigned long long>(c.offset_pages),
                  static_cast<unsigned long long>(c.length_pages));
    EXPECT_TRUE(Contains(requests.back(), expected)) << requests.back();
    EXPECT_TRUE(Contains(requests.back(), "section_offset_pages=0x0)")) << requests.back();
    // For size 0x2FFF the byte written is at 0x2FFE, in a third page, although HDV was asked for
    // only two. The host's view can therefore reach further than the guest's range.
    if (c.status == LibOstrelStatusSuccess) {
      // The view covers the exact byte size, the last byte included.
      static_cast<uint8_t*>(address)[c.size - 1] = 0x7E;
      EXPECT_EQ(RegionCount(c.bar), 1u);
    } else {
      EXPECT_EQ(RegionCount(c.bar), 0u);
    }
  }
}

// The record is keyed by its byte offset: the page that HDV knows it by does not find it.
TEST_F(RegionTest, DestroyExFindsARegionOnlyByItsExactByteOffset) {
  CreateEx(1, 0x1800, 0x1800);
  // The capture begins after the create, whose request line would otherwise break the check for an
  // empty log at the end.
  LogCapture log(4);
  // 0x1000 and 0x1800 both shift down to page 1, but the record is stored under 0x1800. The call
  // finds nothing, still reports success and sends HDV no request, so a caller cannot learn from
  // the status whether a region was ended.
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionDestroyEx(device_, 1, 0x1000), LibOstrelStatusSuccess);
  EXPECT_EQ(RegionCount(1), 1u);
  EXPECT_EQ(HdvSimRangeCount(hdv_, 1), 1u);
  EXPECT_EQ(HdvSimJournalCountOf(kDestroyRange), 0u);

  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionDestroyEx(device_, 1, 0x1800), LibOstrelStatusSuccess);
  EXPECT_EQ(RegionCount(1), 0u);
  EXPECT_EQ(HdvSimRangeCount(hdv_, 1), 0u);
  const auto destroys = JournalEntriesOf(kDestroyRange);
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_TRUE(Contains(destroys[0], ", bar=1, offset_pages=0x1) -> 0x0")) << destroys[0];
  EXPECT_TRUE(log.lines().empty()) << "destroying logs nothing";
}

TEST_F(RegionTest, DestroyEndsOnlyTheRegionAtOffsetZero) {
  // The two regions adjoin in one BAR, so ending too much would also take the range at page 1.
  CreateEx(0, 0, 0x1000);
  CreateEx(0, 0x1000, 0x1000);
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionDestroy(device_, 0), LibOstrelStatusSuccess);
  EXPECT_EQ(RegionCount(0), 1u);
  EXPECT_FALSE(HdvSimRangeAt(hdv_, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(HdvSimRangeAt(hdv_, 0, 1, nullptr, nullptr));
  // Nothing is left at offset 0: a second destroy does nothing and still succeeds.
  const uint32_t journal_before = HdvSimJournalCount();
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionDestroy(device_, 0), LibOstrelStatusSuccess);
  EXPECT_EQ(HdvSimJournalCount(), journal_before);
}

// The second create at the same BAR and offset ends the first range before it asks for
// its own; if it did not, HDV would refuse the overlap.
TEST_F(RegionTest, CreateAtAnOccupiedOffsetReleasesTheOldRegionFirst) {
  CreateEx(2, 0x2000, 0x1000);
  uint8_t* second = CreateEx(2, 0x2000, 0x1000);
  ASSERT_NE(second, nullptr);

  std::vector<std::string> range_calls;
  for (const auto& entry : JournalEntries()) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix. Journal entries for other calls are passed over.
    if (entry.rfind(kCreateRange, 0) == 0 || entry.rfind(kDestroyRange, 0) == 0) range_calls.push_back(entry);
  }
  // The three entries must be create, destroy, create. Two creates in a row would mean that both
  // regions had claimed page 2 at once.
  ASSERT_EQ(range_calls.size(), 3u);
  EXPECT_EQ(range_calls[0].rfind(kCreateRange, 0), 0u);
  EXPECT_EQ(range_calls[1].rfind(kDestroyRange, 0), 0u);
  EXPECT_TRUE(Contains(range_calls[1], ", bar=2, offset_pages=0x2) -> 0x0")) << range_calls[1];
  EXPECT_EQ(range_calls[2].rfind(kCreateRange, 0), 0u);
  EXPECT_TRUE(Contains(range_calls[2], "-> 0x0")) << range_calls[2];
  EXPECT_EQ(RegionCount(2), 1u);

  const uint16_t from_host = 0xBEEF;
  std::memcpy(second + 6, &from_host, sizeof from_host);
  uint16_t seen_by_guest = 0;
  // BAR offset 0x2006 is the region's start, 0x2000, plus the 6 bytes used on the host side.
  ASSERT_EQ(HdvSimBarRead(hdv_, 2, 0x2006, sizeof seen_by_guest, &seen_by_guest), HDV_S_OK);
  EXPECT_EQ(seen_by_guest, from_host) << "the guest must see the new region's memory";
}

TEST_F(RegionTest, SuccessfulCreateWritesOnlyTheRangeRequestLine) {
  // Each pass creates the same region again, so the second and third also replace the one before.
  // They must still log just the request line, which shows that ending the old region is silent.
  // Threshold 1 hides that level-3 line, while 3 and 4 let it through.
  for (const uint32_t threshold : {1u, 3u, 4u}) {
    SCOPED_TRACE(threshold);
    LogCapture log(threshold);
    void* address = nullptr;
    ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 5, 0x7000, 0x3000, &address), LibOstrelStatusSuccess);
    if (threshold < 3) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // The section handle is chosen during the create, so the expected line can be built only
    // afterwards, from the range the simulator now holds. Offset 0x7000 becomes page 7 and size
    // 0x3000 becomes 3 pages.
    ExpectOnlyLine(log.lines(), LibOstrelLogLevelInfo, CreateLine(5, 7, 3, RangeSection(5, 7)));
  }
}

// The platform refuses an empty paging-file section: its line, the operation's line and the
// export's line, in that order; HDV is never asked.
TEST_F(RegionTest, EmptyRegionLogsThePlatformLineThenTheOperationsThenTheExports) {
  LogCapture log(4);
  // A non-null marker tells an untouched output from one that was overwritten with null.
  void* address = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 0, 0, &address), LibOstrelStatusMmioRegionMapFailed);
  EXPECT_EQ(address, reinterpret_cast<void*>(0x1)) << "a failed create wrote an address";
  // The platform line carries the plain Win32 error 0x57. The two lines after it carry the same
  // error as an HRESULT, 0x80070057.
  const std::vector<std::wstring> expected = {
      L"[libostrel] CreateFileMappingW failed (0x57), size(0)",
      L"[libostrel] MapSingleRegion failed (0x80070057), bar(0), size(0)",
      Format(L"[libostrel] MappingMmioRegion failed (0x80070057), pci instance(%p), bar_index(0x0), mem_offset(0), "
             L"mem_size(0)",
             static_cast<void*>(device_))};
  EXPECT_EQ(log.texts(), expected);
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, LibOstrelLogLevelError);
  EXPECT_EQ(HdvSimJournalCountOf(kCreateRange), 0u);
  EXPECT_EQ(RegionCount(0), 0u);
}

// HDV refuses the new range after the old region at that offset was ended: the old one
// stays ended, and the new record is released without asking HDV to end a range it never
// made, before the export's line.
TEST_F(RegionTest, RefusedRangeReleasesTheNewRecordAndLeavesTheOldOneEnded) {
  CreateEx(3, 0, 0x1000);
  LogCapture log(3);
  // The fault is armed for one call and only after the first region exists, so it strikes the
  // replacement's range request.
  ASSERT_EQ(HdvSimInjectFault(kCreateRange, kAccessDenied, 1), HDV_S_OK);
  void* address = nullptr;
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 3, 0x1000, &address), LibOstrelStatusMmioRegionMapFailed);

  const auto lines = log.lines();
  // The request line comes first even though the request is refused, so its presence in a log does
  // not mean that the range was made.
  ASSERT_EQ(lines.size(), 3u);
  // Only the start of the line is compared. It ends with the handle of a section whose range was
  // never made, so there is no range from which the test could look the handle up.
  EXPECT_EQ(lines[0].text.rfind(L"[libostrel] [PciDevice] CreateMmioRegionMappings 3 0 1 ", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[1].text, L"[libostrel] MapSingleRegion failed (0x80070005), bar(3), size(4096)");
  EXPECT_EQ(lines[2].text, Format(L"[libostrel] MappingMmioRegion failed (0x80070005), pci instance(%p), "
                                  L"bar_index(0x3), mem_offset(0), mem_size(4096)",
                                  static_cast<void*>(device_)));
  EXPECT_EQ(RegionCount(3), 0u);
  EXPECT_EQ(HdvSimRangeCount(hdv_, 3), 0u);
}

// HDV keys ranges by their first page. A region at 0x800 that HDV refuses, because the region
// at 0 already covers that page, must not end the region at 0 when it is released.
TEST_F(RegionTest, RefusedOverlappingRegionLeavesTheRegionOnItsPageMapped) {
  void* first = CreateEx(2, 0, 0x1000);
  const uint32_t from_host = 0xC0FFEE11;
  std::memcpy(first, &from_host, sizeof from_host);
  void* address = nullptr;
  // The library sees two different byte offsets, 0 and 0x800, and so does not treat this as a
  // replacement. Both shift down to page 0, and the clash appears only when HDV is asked.
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 2, 0x800, 0x1000, &address),
            LibOstrelStatusMmioRegionMapFailed);
  EXPECT_EQ(HdvSimJournalCountOf(kDestroyRange), 0u) << "the refused record ended a range";
  EXPECT_EQ(RegionCount(2), 1u);
  EXPECT_EQ(HdvSimRangeCount(hdv_, 2), 1u);
  uint32_t seen_by_guest = 0;
  ASSERT_EQ(HdvSimBarRead(hdv_, 2, 0, sizeof seen_by_guest, &seen_by_guest), HDV_S_OK);
  EXPECT_EQ(seen_by_guest, from_host);
}

// A device whose HDV module lacks the range entries answers E_NOTIMPL for both calls.
TEST_F(RegionTest, MissingRangeEntriesFailTheCreateWithNotImplemented) {
  const GUID id{};
  // The device is built directly around an empty module, because one made the usual way would have
  // its HDV entries. The exported call accepts the handle just the same, so the whole failure path
  // runs.
  auto bare = std::make_unique<PciDevice>(platform::Module{}, nullptr, nullptr, id, id);
  LibOstrelPciDev* handle = bare->handle();
  LogCapture log(1);
  void* address = nullptr;
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(handle, 0, 0x2000, 0x1000, &address),
            LibOstrelStatusMmioRegionMapFailed);
  // These lines print offset and size in decimal bytes, so 0x2000 appears as 8192 and 0x1000 as
  // 4096. The HRESULT 0x80004001 is E_NOTIMPL.
  const std::vector<std::wstring> expected = {
      L"[libostrel] MapSingleRegion failed (0x80004001), bar(0), size(4096)",
      Format(L"[libostrel] MappingMmioRegion failed (0x80004001), pci instance(%p), bar_index(0x0), "
             L"mem_offset(8192), mem_size(4096)",
             static_cast<void*>(handle))};
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(bare->RegionCount(0), 0u);
}

TEST_F(RegionTest, CallerSuppliedRegionIsEndedWithoutTouchingTheCallersSection) {
  CallerSection caller(0x2000);
  ASSERT_TRUE(caller.section && caller.view);
  ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 1, 0x4000, 0x2000, caller.view.address(),
                                                         caller.section.handle()),
            LibOstrelStatusSuccess);
  // HDV must hold the very handle the caller passed in, not one for a section made by the library.
  EXPECT_EQ(RangeSection(1, 4), caller.section.handle());

  const uint32_t from_guest = 0x600DF00D;
  // The region starts at 0x4000, so a guest write at 0x5000 must appear 0x1000 bytes into the
  // caller's view, in its second page.
  ASSERT_EQ(HdvSimBarWrite(hdv_, 1, 0x5000, sizeof from_guest, &from_guest), HDV_S_OK);
  uint32_t seen_by_host = 0;
  std::memcpy(&seen_by_host, caller.bytes() + 0x1000, sizeof seen_by_host);
  EXPECT_EQ(seen_by_host, from_guest);

  ASSERT_EQ(LibOstrelPciDevMMIOMemRegionDestroyEx(device_, 1, 0x4000), LibOstrelStatusSuccess);
  EXPECT_EQ(HdvSimRangeCount(hdv_, 1), 0u);
  EXPECT_TRUE(SectionHandleIsOpen(caller.section.handle()));
  // 0x1FFF is the last byte of the 0x2000-byte section, so the check reaches the end of the
  // caller's view.
  caller.ExpectStillUsable(0x1FFF, 0x42);
}

TEST_F(RegionTest, RefusedCallerSuppliedRegionLeavesTheCallersSectionUsable) {
  CallerSection caller(0x1000);
  ASSERT_TRUE(caller.section && caller.view);
  LogCapture log(1);
  ASSERT_EQ(HdvSimInjectFault(kCreateRange, kAccessDenied, 1), HDV_S_OK);
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 4, 0, 0x1000, caller.view.address(),
                                                         caller.section.handle()),
            LibOstrelStatusMmioRegionMapFailed);
  // For a caller-supplied region both failure lines also name the host address and the section
  // handle, which the lines for library-made regions leave out.
  const std::vector<std::wstring> expected = {
      Format(L"[libostrel] MapSingleRegion failed (0x80070005), bar(4), size(4096), host_mapped_address(%p), "
             L"section_handle(%p)",
             caller.view.address(), caller.section.handle()),
      Format(L"[libostrel] MappingMmioRegion failed (0x80070005), pci instance(%p), bar_index(0x4), mem_offset(0), "
             L"mem_size(4096), mapped_address_hva(%p), section_handle(%p)",
             static_cast<void*>(device_), caller.view.address(), caller.section.handle())};
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(RegionCount(4), 0u);

  EXPECT_TRUE(SectionHandleIsOpen(caller.section.handle()));
  caller.ExpectStillUsable(0, 0x99);
}

// Refused arguments: status 2, and neither HDV nor the platform nor the logger hears of it.
TEST_F(RegionTest, RefusedArgumentsDoNothing) {
  CallerSection caller(0x1000);
  void* address = nullptr;
  void* const view = caller.view.address();
  void* const section = caller.section.handle();
  struct Case {
    const char* name;
    std::function<LibOstrelStatus()> call;
  };
  // Valid BARs run from 0 to 5, so 6 is the first one refused, and 200 and 255 try the upper part
  // of the uint8_t range. Apart from the one named fault, the arguments of each call are usable,
  // so the refusal can come only from that fault.
  const Case cases[] = {
      {"Create null device", [&] { return LibOstrelPciDevMMIOMemRegionCreate(nullptr, 0, 0x1000, &address); }},
      {"Create null out", [&] { return LibOstrelPciDevMMIOMemRegionCreate(device_, 0, 0x1000, nullptr); }},
      {"Create bar 6", [&] { return LibOstrelPciDevMMIOMemRegionCreate(device_, 6, 0x1000, &address); }},
      {"CreateEx null device", [&] { return LibOstrelPciDevMMIOMemRegionCreateEx(nullptr, 0, 0, 0x1000, &address); }},
      {"CreateEx null out", [&] { return LibOstrelPciDevMMIOMemRegionCreateEx(device_, 0, 0, 0x1000, nullptr); }},
      {"CreateEx bar 255", [&] { return LibOstrelPciDevMMIOMemRegionCreateEx(device_, 255, 0, 0x1000, &address); }},
      {"WithHandle null device",
       [&] { return LibOstrelPciDevMMIOMemRegionCreateWithHandle(nullptr, 0, 0, 0x1000, view, section); }},
      {"WithHandle null hva",
       [&] { return LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 0, 0, 0x1000, nullptr, section); }},
      {"WithHandle null section",
       [&] { return LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 0, 0, 0x1000, view, nullptr); }},
      {"WithHandle bar 6",
       [&] { return LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 6, 0, 0x1000, view, section); }},
      {"Destroy null device", [&] { return LibOstrelPciDevMMIOMemRegionDestroy(nullptr, 0); }},
      {"Destroy bar 6", [&] { return LibOstrelPciDevMMIOMemRegionDestroy(device_, 6); }},
      {"DestroyEx null device", [&] { return LibOstrelPciDevMMIOMemRegionDestroyEx(nullptr, 0, 0); }},
      {"DestroyEx bar 200", [&] { return LibOstrelPciDevMMIOMemRegionDestroyEx(device_, 200, 0); }},
  };
  // The log and journal baselines are taken after the caller's section is made, so that only the
  // refused calls are measured.
  LogCapture log(4);
  const uint32_t journal_before = HdvSimJournalCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), LibOstrelStatusInvalidArgument);
    // The lambdas share this one output variable by reference, so a write by any refused call
    // would show here or in a later pass.
    EXPECT_EQ(address, nullptr);
  }
  EXPECT_EQ(HdvSimJournalCount(), journal_before);
  EXPECT_TRUE(log.lines().empty());
  for (uint8_t bar = 0; bar < LIBOSTREL_BAR_COUNT; ++bar) EXPECT_EQ(RegionCount(bar), 0u);
}

// Deletion ends every range, BAR 0 first, and closes every section the library made; the
// caller's own section stays open.
TEST_F(RegionTest, DeletingTheDeviceEndsEveryRangeBarZeroFirst) {
  // The regions are made in the BAR order 3, 0, 5, 1. An ascending order at deletion therefore
  // cannot come from simply following the order of creation.
  CreateEx(3, 0, 0x1000);
  CreateEx(0, 0x1000, 0x2000);
  CreateEx(5, 0, 0x1000);
  CallerSection caller(0x1000);
  ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 1, 0, 0x1000, caller.view.address(),
                                                         caller.section.handle()),
            LibOstrelStatusSuccess);
  // The handles are collected now because deletion removes the ranges they are read from.
  const std::vector<void*> library_sections = {RangeSection(0, 1), RangeSection(3, 0), RangeSection(5, 0)};
  for (void* section : library_sections) ASSERT_TRUE(SectionHandleIsOpen(section));

  ASSERT_EQ(LibOstrelDeletePciDev(device_), LibOstrelStatusSuccess);
  // The handle no longer refers to a device, so the fixture's copy is cleared before anything can
  // use it again.
  device_ = nullptr;

  const auto destroys = JournalEntriesOf(kDestroyRange);
  const char* const expected_order[] = {", bar=0, offset_pages=0x1) -> 0x0", ", bar=1, offset_pages=0x0) -> 0x0",
                                        ", bar=3, offset_pages=0x0) -> 0x0", ", bar=5, offset_pages=0x0) -> 0x0"};
  ASSERT_EQ(destroys.size(), std::size(expected_order));
  for (size_t i = 0; i < destroys.size(); ++i) EXPECT_TRUE(Contains(destroys[i], expected_order[i])) << destroys[i];
  EXPECT_EQ(HdvSimTotalRangeCount(), 0u);
  // A closed handle's value can be given to a new object. Nothing that opens handles should be
  // placed between the deletion and this check, or a closed section could appear to be open.
  for (void* section : library_sections) EXPECT_FALSE(SectionHandleIsOpen(section)) << section;
  EXPECT_TRUE(SectionHandleIsOpen(caller.section.handle()));
}

// Repeated create, replace, destroy and delete cycles leave no range behind (and, under
// the sanitizers, no memory).
TEST(RegionCycles, RepeatedCyclesLeaveNothingBehind) {
  // This test has no fixture, so it resets the shared state itself, both before the first cycle
  // and after the last.
  ResetProcessState();
  // One caller section serves all 20 cycles. If a deletion closed it, the next cycle's create with
  // this handle would be expected to fail.
  CallerSection caller(0x1000);
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    // HDV keeps every instance it created, so each cycle's device needs an identifier of its own.
    LibOstrelGuid instance_id = kInstanceId;
    instance_id.Data1 += static_cast<uint32_t>(cycle);
    LibOstrelPciDev* device = nullptr;
    ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &instance_id), LibOstrelStatusSuccess);
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    ASSERT_EQ(LibOstrelPciDevRegister(device, &desc, nullptr), LibOstrelStatusSuccess);
    void* address = nullptr;
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device, 0, 0x1000, &address), LibOstrelStatusSuccess);
    // BAR 0 already holds a one-page region at offset 0, so this create replaces it with one of
    // two pages.
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device, 0, 0x2000, &address), LibOstrelStatusSuccess);
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device, 5, 0x4000, 0x2000, &address), LibOstrelStatusSuccess);
    // The empty region fails on BAR 2 at offset 0, and the next call uses the same BAR and offset.
    // Its success shows that a failed create leaves nothing in the way.
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device, 2, 0, &address), LibOstrelStatusMmioRegionMapFailed);
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateWithHandle(device, 2, 0, 0x1000, caller.view.address(),
                                                           caller.section.handle()),
              LibOstrelStatusSuccess);
    // Only BAR 0 is ended by hand. The regions on BARs 2 and 5 are left for the deletion, so each
    // cycle covers both ways of ending a range before the total is checked.
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionDestroy(device, 0), LibOstrelStatusSuccess);
    EXPECT_EQ(LibOstrelDeletePciDev(device), LibOstrelStatusSuccess);
    EXPECT_EQ(HdvSimTotalRangeCount(), 0u);
  }
  ResetProcessState();
}

}  // namespace
}  // namespace libostrel::testing
