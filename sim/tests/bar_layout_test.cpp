// Decoding probed BAR values into sizes and types, and refusing values that are no sizing mask.
#include "pci/bar_layout.h"

#include <gtest/gtest.h>

namespace hdvsim {
namespace {

TEST(BarLayoutTest, DecodesEachKindOfMask) {
  struct Case {
    const char* name;
    ProbedBars probed;
    uint32_t index;
    BarLayout expected;
  };
  const Case cases[] = {
      {"not implemented", {0, 0, 0, 0, 0, 0}, 0, {0, false, false, false, false}},
      {"32-bit 4 KiB", {0xFFFFF000, 0, 0, 0, 0, 0}, 0, {0x1000, false, false, false, false}},
      {"32-bit 16 bytes, the smallest", {0xFFFFFFF0, 0, 0, 0, 0, 0}, 0, {0x10, false, false, false, false}},
      {"32-bit 2 GiB", {0x80000000, 0, 0, 0, 0, 0}, 0, {0x80000000, false, false, false, false}},
      {"prefetchable 32-bit", {0xFFFF0008, 0, 0, 0, 0, 0}, 0, {0x10000, false, false, true, false}},
      {"I/O 16 bytes", {0xFFFFFFF1, 0, 0, 0, 0, 0}, 0, {0x10, true, false, false, false}},
      {"I/O 4 bytes, the smallest", {0xFFFFFFFD, 0, 0, 0, 0, 0}, 0, {0x4, true, false, false, false}},
      {"I/O with a 16-bit decoder", {0x0000FF01, 0, 0, 0, 0, 0}, 0, {0x100, true, false, false, false}},
      {"64-bit 1 MiB", {0xFFF00004, 0xFFFFFFFF, 0, 0, 0, 0}, 0, {0x100000, false, true, false, false}},
      {"64-bit upper half", {0xFFF00004, 0xFFFFFFFF, 0, 0, 0, 0}, 1, {0, false, false, false, true}},
      {"64-bit 16 GiB", {0, 0, 0x0000000C, 0xFFFFFFFC, 0, 0}, 2, {16ull << 30, false, true, true, false}},
      {"64-bit 4 GiB, low half all type",
       {0x00000004, 0xFFFFFFFF, 0, 0, 0, 0},
       0,
       {1ull << 32, false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BarDecoding decoding = DecodeProbedBars(c.probed);
    ASSERT_TRUE(decoding.valid);
    const BarLayout& got = decoding.layouts[c.index];
    EXPECT_EQ(got.size, c.expected.size);
    EXPECT_EQ(got.is_io, c.expected.is_io);
    EXPECT_EQ(got.is_64bit, c.expected.is_64bit);
    EXPECT_EQ(got.prefetchable, c.expected.prefetchable);
    EXPECT_EQ(got.is_upper_half, c.expected.is_upper_half);
  }
}

TEST(BarLayoutTest, RefusesValuesThatAreNoSizingMask) {
  struct Case {
    const char* name;
    ProbedBars probed;
    uint32_t bad_bar;
    uint32_t bad_value;
  };
  const Case cases[] = {
      {"the size written instead of the mask", {0x1000, 0, 0, 0, 0, 0}, 0, 0x1000},
      {"a hole in the ones", {0, 0xF0F01000, 0, 0, 0, 0}, 1, 0xF0F01000},
      {"an assigned address read back", {0, 0, 0xC0001000, 0, 0, 0}, 2, 0xC0001000},
      {"no address bit at all", {0x00000008, 0, 0, 0, 0, 0}, 0, 0x8},
      {"reserved memory type 01", {0xFFFFF002, 0, 0, 0, 0, 0}, 0, 0xFFFFF002},
      {"reserved memory type 11", {0xFFFFF006, 0, 0, 0, 0, 0}, 0, 0xFFFFF006},
      {"I/O with the reserved bit 1", {0xFFFFFF03, 0, 0, 0, 0, 0}, 0, 0xFFFFFF03},
      {"I/O with no address bit", {0x00000001, 0, 0, 0, 0, 0}, 0, 0x1},
      {"I/O with a partial upper half", {0x00FFFF01, 0, 0, 0, 0, 0}, 0, 0x00FFFF01},
      {"64-bit with a zero upper mask", {0xFFF00004, 0, 0, 0, 0, 0}, 0, 0xFFF00004},
      {"64-bit with a hole in the upper mask", {0, 0, 0, 0x00000004, 0xFFFF0FFF, 0}, 3, 0x4},
      {"64-bit in BAR 5, which has no upper half", {0, 0, 0, 0, 0, 0xFFF00004}, 5, 0xFFF00004},
      {"the first bad BAR is named", {0xFFFFF000, 0x2000, 0x3000, 0, 0, 0}, 1, 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BarDecoding decoding = DecodeProbedBars(c.probed);
    EXPECT_FALSE(decoding.valid);
    EXPECT_EQ(decoding.bad_bar, c.bad_bar);
    EXPECT_EQ(decoding.bad_value, c.bad_value);
  }
}

}  // namespace
}  // namespace hdvsim
