// Which section-backed ranges of a BAR become mappable areas: one file and one placement per
// region, writable memory of sealed files that the areas cover whole, inside the BAR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "client.h"
#include "vfio_user/sparse_areas.h"

namespace hdvsim::vfio_user::testing {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBarSize = 16 * kPage;

struct Piece {
  uint64_t bar_page;
  uint64_t pages;
  int file;  // index into the case's files
  uint64_t file_page;
};
struct File {
  uint64_t pages;
  bool sealed;
};
struct Area {
  uint64_t page;
  uint64_t pages;
};

struct Case {
  const char* name;
  std::vector<File> files;
  std::vector<Piece> pieces;
  std::vector<Area> areas;  // expected; none: nothing mappable
  int file = -1;            // the file the areas map
};

ino_t InodeOf(int fd) {
  struct stat file {};
  return ::fstat(fd, &file) == 0 ? file.st_ino : 0;
}

TEST(SparseAreasTest, OnlyOneSealedFileInOnePlacementThatTheRangesCoverWholeBecomesAreas) {
  const Case cases[] = {
      {"a section at the start of the BAR", {{4, true}}, {{0, 4, 0, 0}}, {{0, 4}}, 0},
      {"a section deeper in the BAR than in its file", {{2, true}}, {{6, 2, 0, 0}}, {{6, 2}}, 0},
      {"adjacent ranges of one placement are one area", {{3, true}}, {{1, 1, 0, 0}, {2, 2, 0, 1}}, {{1, 3}}, 0},
      {"ranges of one placement out of order", {{2, true}}, {{9, 1, 0, 1}, {8, 1, 0, 0}}, {{8, 2}}, 0},
      {"one placement with a gap, so the file is not covered", {{3, true}}, {{0, 1, 0, 0}, {2, 1, 0, 2}}, {}, -1},
      {"a file that could shrink under the host's views", {{4, false}}, {{0, 4, 0, 0}}, {}, -1},
      {"a file holding more than the guest is given", {{8, true}}, {{0, 4, 0, 0}}, {}, -1},
      {"one file in two placements, neither covering it", {{2, true}}, {{0, 1, 0, 0}, {4, 1, 0, 1}}, {}, -1},
      {"a range reaching past the BAR", {{4, true}}, {{14, 4, 0, 0}}, {}, -1},
      {"of two files, the one with more bytes", {{1, true}, {3, true}}, {{0, 1, 0, 0}, {4, 3, 1, 0}}, {{4, 3}}, 1},
      {"of two files as large, the one lower in the BAR", {{2, true}, {2, true}}, {{8, 2, 0, 0}, {2, 2, 1, 0}},
       {{2, 2}}, 1},
      {"a qualifying file beside one that does not", {{2, false}, {1, true}}, {{0, 2, 0, 0}, {5, 1, 1, 0}}, {{5, 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UniqueFd> files;
    for (const File& file : c.files) {
      files.push_back(MemoryFile(file.pages * kPage, file.sealed));
      ASSERT_TRUE(files.back());
    }
    std::vector<SectionPiece> pieces;
    for (const Piece& piece : c.pieces) {
      pieces.push_back({piece.bar_page * kPage, piece.pages * kPage, piece.file_page * kPage,
                        UniqueFd(::fcntl(files[piece.file].get(), F_DUPFD_CLOEXEC, 0))});
    }
    MappableAreas mappable = ChooseMappableAreas(std::move(pieces), kBarSize);
    ASSERT_EQ(mappable.areas.size(), c.areas.size());
    if (c.areas.empty()) {
      EXPECT_FALSE(mappable.file);
      continue;
    }
    for (size_t i = 0; i < c.areas.size(); ++i) {
      EXPECT_EQ(mappable.areas[i].offset, c.areas[i].page * kPage);
      EXPECT_EQ(mappable.areas[i].size, c.areas[i].pages * kPage);
    }
    ASSERT_TRUE(mappable.file);
    EXPECT_EQ(InodeOf(mappable.file.get()), InodeOf(files[c.file].get())) << "the areas' own file";
    // The client maps an area at region offset plus area offset: the area's own file offset.
    const Piece& first = *std::find_if(c.pieces.begin(), c.pieces.end(), [&](const Piece& piece) {
      return piece.file == c.file && piece.bar_page == c.areas[0].page;
    });
    EXPECT_EQ(static_cast<int64_t>(mappable.region_offset) + static_cast<int64_t>(mappable.areas[0].offset),
              static_cast<int64_t>(first.file_page * kPage));
  }
}

}  // namespace
}  // namespace hdvsim::vfio_user::testing
