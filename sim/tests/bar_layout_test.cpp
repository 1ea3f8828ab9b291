// Decoding probed BAR values into sizes and types.
#include <gtest/gtest.h>

#include "pci/bar_layout.h"

namespace hdvsim {
namespace {

TEST(BarLayoutTest, DecodesEachKindOfMask) {
  struct Case {
    const char* name;
    std::array<uint32_t, HDV_PCI_BAR_COUNT> probed;
    uint32_t index;
    BarLayout expected;
  };
  const Case cases[] = {
      {"not implemented", {0, 0, 0, 0, 0, 0}, 0, {0, false, false, false, false}},
      {"32-bit 4 KiB", {0xFFFFF000, 0, 0, 0, 0, 0}, 0, {0x1000, false, false, false, false}},
      {"32-bit 2 GiB", {0x80000000, 0, 0, 0, 0, 0}, 0, {0x80000000, false, false, false, false}},
      {"prefetchable 32-bit", {0xFFFF0008, 0, 0, 0, 0, 0}, 0, {0x10000, false, false, true, false}},
      {"I/O 16 bytes", {0xFFFFFFF1, 0, 0, 0, 0, 0}, 0, {0x10, true, false, false, false}},
      {"I/O with a 16-bit decoder", {0x0000FF01, 0, 0, 0, 0, 0}, 0, {0x100, true, false, false, false}},
      {"64-bit 1 MiB", {0xFFF00004, 0xFFFFFFFF, 0, 0, 0, 0}, 0, {0x100000, false, true, false, false}},
      {"64-bit upper half", {0xFFF00004, 0xFFFFFFFF, 0, 0, 0, 0}, 1, {0, false, false, false, true}},
      {"64-bit 16 GiB", {0, 0, 0x0000000C, 0xFFFFFFFC, 0, 0}, 2, {16ull << 30, false, true, true, false}},
      {"64-bit in the last BAR", {0, 0, 0, 0, 0, 0xFFF00004}, 5, {0, false, false, false, false}},
      {"masks with holes take the lowest bit", {0xF0F01000, 0, 0, 0, 0, 0}, 0, {0x1000, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BarLayout got = DecodeProbedBars(c.probed)[c.index];
    EXPECT_EQ(got.size, c.expected.size);
    EXPECT_EQ(got.is_io, c.expected.is_io);
    EXPECT_EQ(got.is_64bit, c.expected.is_64bit);
    EXPECT_EQ(got.prefetchable, c.expected.prefetchable);
    EXPECT_EQ(got.is_upper_half, c.expected.is_upper_half);
  }
}

}  // namespace
}  // namespace hdvsim
