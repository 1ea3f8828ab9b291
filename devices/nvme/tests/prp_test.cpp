// PRP walking on its own: the segments a command's PRPs name, merged where pages meet.
#include <gtest/gtest.h>

#include "core_machine.h"
#include "prp.h"

namespace nvme_test {
namespace {

using nvme::GuestSegment;
using nvme::kPageSize;

TEST(PrpWalk, SegmentsCoverExactlyTheLengthAndMergeAdjacentPages) {
  CoreMachine machine;
  const uint64_t list = 0x9000;
  const uint64_t entries[] = {0x21000, 0x22000, 0x40000, 0x41000};
  machine.RamWrite(list, entries, sizeof entries);
  std::vector<GuestSegment> segments;
  struct Case {
    const char* name;
    uint64_t prp1;
    uint64_t prp2;
    uint32_t length;
    std::vector<GuestSegment> expected;
  };
  const Case cases[] = {
      {"nothing to move", 0x20000, 0, 0, {}},
      {"inside the first page", 0x20010, 0xDEAD000, 100, {{0x20010, 100}}},
      {"up to the end of the first page", 0x20F00, 0xDEAD000, 0x100, {{0x20F00, 0x100}}},
      {"into an adjacent second page", 0x20F00, 0x21000, 0x200, {{0x20F00, 0x200}}},
      {"into a distant second page", 0x20F00, 0x50000, 0x1100, {{0x20F00, 0x100}, {0x50000, 0x1000}}},
      {"a list, merged where pages meet", 0x20800, list, 0x800 + 3 * kPageSize + 1,
       {{0x20800, 0x800 + 2 * kPageSize}, {0x40000, 0x1001}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(nvme::WalkPrps(machine, c.prp1, c.prp2, c.length, segments), nvme::Status::kSuccess) << c.name;
    EXPECT_EQ(segments, c.expected) << c.name;
  }
}

TEST(PrpWalk, AListThatChainsToItselfEndsWhenTheLengthIsCovered) {
  // A hostile guest's chain pointer names its own list page: every pass still adds 511 data
  // pages, so the walk ends.
  CoreMachine machine;
  const uint64_t list = 0x8000;
  std::vector<uint64_t> page(512, 0x30000);
  page[511] = list;
  machine.RamWrite(list, page.data(), 4096);
  std::vector<GuestSegment> segments;
  ASSERT_EQ(nvme::WalkPrps(machine, 0x30000, list, 1200 * kPageSize, segments), nvme::Status::kSuccess);
  uint64_t covered = 0;
  for (const auto& segment : segments) covered += segment.length;
  EXPECT_EQ(covered, 1200 * kPageSize);
}

}  // namespace
}  // namespace nvme_test
