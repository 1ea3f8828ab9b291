// Section-backed ranges: the rules on creating and destroying them, and guest accesses that
// reach the host's shared memory.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

constexpr uint64_t kPage = HDV_PAGE_SIZE;

class SectionRangeTest : public SimTest {
 protected:
  HRESULT Create(uint32_t bar, uint64_t offset_pages, uint64_t length_pages, uint64_t section_offset_pages = 0,
                 HDV_MMIO_MAPPING_FLAGS flags = HdvMmioMappingFlagWriteable) {
    return HdvCreateSectionBackedMmioRange(device_, static_cast<HDV_PCI_BAR_SELECTOR>(bar), offset_pages,
                                           length_pages, flags, section_.handle(), section_offset_pages);
  }
  TestSection section_{8 * kPage};
};

TEST_F(SectionRangeTest, GuestAccessesReachTheHostsMemoryBothWays) {
  ASSERT_EQ(Create(2, 1, 2, 3), HDV_S_OK);  // BAR 2 pages 1-2 show section pages 3-4
  section_.bytes()[3 * kPage + 0x10] = 0xAB;
  uint8_t byte = 0;
  ASSERT_EQ(HdvSimBarRead(device_, 2, kPage + 0x10, 1, &byte), HDV_S_OK);
  EXPECT_EQ(byte, 0xAB);

  const uint64_t value = 0x0102030405060708ull;
  ASSERT_EQ(HdvSimBarWrite(device_, 2, 3 * kPage - 8, 8, &value), HDV_S_OK) << "last qword of the range";
  uint64_t seen = 0;
  std::memcpy(&seen, section_.bytes() + 5 * kPage - 8, 8);
  EXPECT_EQ(seen, value);
  EXPECT_TRUE(fake_.Calls().empty()) << "nothing was intercepted";

  ASSERT_EQ(HdvSimBarRead(device_, 2, 0x10, 1, &byte), HDV_S_OK) << "below the range";
  EXPECT_EQ(fake_.Calls(), std::vector<std::string>{"ReadInterceptedMemory"});
}

TEST_F(SectionRangeTest, AccessesThatStraddleARangeEdgeAreRefused) {
  ASSERT_EQ(Create(0, 1, 1), HDV_S_OK);
  uint64_t data = 0;
  EXPECT_EQ(HdvSimBarRead(device_, 0, kPage - 4, 8, &data), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimBarWrite(device_, 0, 2 * kPage - 4, 8, &data), HDV_E_INVALIDARG);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(SectionRangeTest, AReadOnlyRangeRefusesGuestWrites) {
  ASSERT_EQ(Create(0, 0, 1, 0, HdvMmioMappingFlagNone), HDV_S_OK);
  section_.bytes()[0] = 0x5A;
  uint8_t byte = 0xFF;
  EXPECT_EQ(HdvSimBarWrite(device_, 0, 0, 1, &byte), static_cast<HRESULT>(0x80070005u));
  EXPECT_EQ(section_.bytes()[0], 0x5A);
  ASSERT_EQ(HdvSimBarRead(device_, 0, 0, 1, &byte), HDV_S_OK);
  EXPECT_EQ(byte, 0x5A);
}

TEST_F(SectionRangeTest, CreationRules) {
  LearnBars({0xFFFF0000, 0, 0xFFFFFF01, 0xFFFFC00C, 0xFFFFFFFF, 0});  // 64 KiB, -, I/O, 64-bit 16 KiB
  struct Case {
    const char* name;
    uint32_t bar;
    uint64_t offset_pages, length_pages, section_offset_pages;
    uint32_t flags;
    HRESULT expected;
  };
  const Case cases[] = {
      {"whole of BAR 0 beyond the section", 0, 0, 16, 0, 1, HDV_E_INVALIDARG},
      {"last page of BAR 0", 0, 15, 1, 0, 1, HDV_S_OK},
      {"one page past BAR 0", 0, 16, 1, 0, 1, HDV_E_INVALIDARG},
      {"straddling BAR 0's end", 0, 15, 2, 0, 1, HDV_E_INVALIDARG},
      {"length 0", 0, 0, 0, 0, 1, HDV_E_INVALIDARG},
      {"unimplemented BAR 1", 1, 0, 1, 0, 1, HDV_E_INVALIDARG},
      {"I/O BAR 2", 2, 0, 1, 0, 1, HDV_E_INVALIDARG},
      {"64-bit BAR 3", 3, 0, 4, 4, 1, HDV_S_OK},
      {"upper half BAR 4", 4, 0, 1, 0, 1, HDV_E_INVALIDARG},
      {"BAR 6", 6, 0, 1, 0, 1, HDV_E_INVALIDARG},
      {"unknown flag", 0, 0, 1, 0, 4, HDV_E_INVALIDARG},
      {"section too short", 0, 0, 2, 7, 1, HDV_E_INVALIDARG},
      {"page count overflow", 0, UINT64_MAX, 2, 0, 1, HDV_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    const uint32_t before = HdvSimTotalRangeCount();
    EXPECT_EQ(Create(c.bar, c.offset_pages, c.length_pages, c.section_offset_pages,
                     static_cast<HDV_MMIO_MAPPING_FLAGS>(c.flags)),
              c.expected)
        << c.name;
    EXPECT_EQ(HdvSimTotalRangeCount(), before + (c.expected == HDV_S_OK ? 1 : 0)) << c.name;
  }
}

TEST_F(SectionRangeTest, BeforeTheBarSizesAreKnownAnyRangeIsTaken) {
  EXPECT_EQ(Create(5, 0x1000, 2), HDV_S_OK);
  EXPECT_EQ(HdvSimRangeCount(device_, 5), 1u);
}

TEST_F(SectionRangeTest, RangesOfOneBarMayNotOverlap) {
  ASSERT_EQ(Create(0, 2, 2), HDV_S_OK);  // pages 2-3
  EXPECT_EQ(Create(0, 2, 1), HDV_E_ALREADY_EXISTS) << "same start";
  EXPECT_EQ(Create(0, 1, 2), HDV_E_ALREADY_EXISTS) << "overlaps its first page";
  EXPECT_EQ(Create(0, 3, 1), HDV_E_ALREADY_EXISTS) << "inside";
  EXPECT_EQ(Create(0, 0, 8), HDV_E_ALREADY_EXISTS) << "around";
  EXPECT_EQ(Create(0, 4, 1), HDV_S_OK) << "adjacent above";
  EXPECT_EQ(Create(0, 1, 1), HDV_S_OK) << "adjacent below";
  EXPECT_EQ(Create(1, 2, 2), HDV_S_OK) << "another BAR";
  EXPECT_EQ(HdvSimRangeCount(device_, 0), 3u);
}

TEST_F(SectionRangeTest, DestroyEndsExactlyTheNamedRange) {
  ASSERT_EQ(Create(0, 0, 1), HDV_S_OK);
  ASSERT_EQ(Create(0, 1, 1), HDV_S_OK);
  uint64_t length = 0;
  HDV_HANDLE_T section = nullptr;
  ASSERT_EQ(HdvSimRangeAt(device_, 0, 1, &length, &section), 1);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(section, section_.handle());

  EXPECT_EQ(HdvDestroySectionBackedMmioRange(device_, HDV_PCI_BAR0, 2), HDV_E_NOT_FOUND);
  EXPECT_EQ(HdvDestroySectionBackedMmioRange(device_, HDV_PCI_BAR1, 0), HDV_E_NOT_FOUND);
  EXPECT_EQ(HdvDestroySectionBackedMmioRange(device_, static_cast<HDV_PCI_BAR_SELECTOR>(6), 0), HDV_E_INVALIDARG);
  ASSERT_EQ(HdvDestroySectionBackedMmioRange(device_, HDV_PCI_BAR0, 0), HDV_S_OK);
  EXPECT_EQ(HdvDestroySectionBackedMmioRange(device_, HDV_PCI_BAR0, 0), HDV_E_NOT_FOUND) << "twice";
  EXPECT_EQ(HdvSimRangeAt(device_, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(HdvSimRangeAt(device_, 0, 1, nullptr, nullptr), 1);

  uint8_t byte = 0;
  ASSERT_EQ(HdvSimBarRead(device_, 0, 0, 1, &byte), HDV_S_OK);
  EXPECT_EQ(fake_.Calls(), std::vector<std::string>{"ReadInterceptedMemory"}) << "intercepted again";
}

TEST_F(SectionRangeTest, BadHandlesAreRefused) {
  EXPECT_EQ(HdvCreateSectionBackedMmioRange(nullptr, HDV_PCI_BAR0, 0, 1, HdvMmioMappingFlagWriteable,
                                            section_.handle(), 0),
            HDV_E_HANDLE)
      << "the library calls before registration with a null device";
  EXPECT_EQ(MapFirstPage(nullptr), HDV_E_HANDLE);
  EXPECT_EQ(HdvDestroySectionBackedMmioRange(nullptr, HDV_PCI_BAR0, 0), HDV_E_HANDLE);
#if !defined(_WIN32)
  EXPECT_EQ(MapFirstPage(reinterpret_cast<HDV_HANDLE_T>(intptr_t{1000})), HDV_E_HANDLE)
      << "a descriptor that is not open";
#endif
  EXPECT_EQ(HdvSimTotalRangeCount(), 0u);
}

TEST_F(SectionRangeTest, ARangeOutlivesTheHostsClosedHandleButNotAReset) {
  TestSection own(kPage);
  ASSERT_EQ(MapFirstPage(own.handle()), HDV_S_OK);
  own.bytes()[5] = 0x66;
  uint8_t byte = 0;
  ASSERT_EQ(HdvSimBarRead(device_, 0, 5, 1, &byte), HDV_S_OK);
  EXPECT_EQ(byte, 0x66);
  HdvSimReset();
  EXPECT_EQ(HdvSimTotalRangeCount(), 0u);
  EXPECT_EQ(own.bytes()[5], 0x66) << "the host's own view is untouched";
}

}  // namespace
}  // namespace hdvsim::testing
