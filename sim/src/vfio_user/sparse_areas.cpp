// Choosing the mappable areas of a BAR among its section-backed ranges.
#include "vfio_user/sparse_areas.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "vfio_user/wire.h"

namespace hdvsim::vfio_user {
namespace {

bool PageAligned(uint64_t value) noexcept { return value % kPageSize == 0; }

// The file's identity and its size in whole pages, if no one can ever make it shorter.
bool SealedFile(int fd, dev_t* device, ino_t* inode, uint64_t* size) noexcept {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size <= 0) return false;
  *device = file.st_dev;
  *inode = file.st_ino;
  *size = (static_cast<uint64_t>(file.st_size) + kPageSize - 1) / kPageSize * kPageSize;
  return true;
}

struct Group {
  std::vector<SectionPiece*> pieces;
  uint64_t file_size = 0;
  uint64_t bytes = 0;
};

// Pieces of one placement do not overlap in the BAR, so they do not in the file either, and
// they cover it whole exactly when their lengths add up to its size.
bool Qualifies(Group& group) {
  std::sort(group.pieces.begin(), group.pieces.end(),
            [](const SectionPiece* a, const SectionPiece* b) { return a->bar_offset < b->bar_offset; });
  uint64_t end = 0;
  for (const SectionPiece* piece : group.pieces) {
    if (piece != group.pieces.front() && piece->bar_offset < end) return false;
    if (piece->file_offset > group.file_size || piece->length > group.file_size - piece->file_offset) return false;
    end = piece->bar_offset + piece->length;
  }
  return group.bytes == group.file_size;
}

}  // namespace

MappableAreas ChooseMappableAreas(std::vector<SectionPiece> pieces, uint64_t bar_size) {
  using Key = std::tuple<dev_t, ino_t, uint64_t>;
  std::map<Key, Group> groups;
  for (SectionPiece& piece : pieces) {
    if (!piece.file || piece.length == 0 || !PageAligned(piece.bar_offset) || !PageAligned(piece.length) ||
        !PageAligned(piece.file_offset) || piece.bar_offset >= bar_size || piece.length > bar_size - piece.bar_offset) {
      continue;
    }
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t file_size = 0;
    if (!SealedFile(piece.file.get(), &device, &inode, &file_size)) continue;
    Group& group = groups[Key{device, inode, piece.file_offset - piece.bar_offset}];
    group.pieces.push_back(&piece);
    group.file_size = file_size;
    group.bytes += piece.length;  // each at most the BAR's size, so the sum of a group's stays far from wrapping
  }
  Group* chosen = nullptr;
  for (auto& [key, group] : groups) {
    if (!Qualifies(group)) continue;
    if (chosen == nullptr || group.bytes > chosen->bytes ||
        (group.bytes == chosen->bytes && group.pieces.front()->bar_offset < chosen->pieces.front()->bar_offset)) {
      chosen = &group;
    }
  }
  MappableAreas mappable;
  if (chosen == nullptr) return mappable;
  const SectionPiece& first = *chosen->pieces.front();
  mappable.region_offset = first.file_offset - first.bar_offset;
  mappable.file = std::move(chosen->pieces.front()->file);
  for (const SectionPiece* piece : chosen->pieces) {
    if (!mappable.areas.empty() && mappable.areas.back().offset + mappable.areas.back().size == piece->bar_offset) {
      mappable.areas.back().size += piece->length;
    } else {
      mappable.areas.push_back({piece->bar_offset, piece->length});
    }
  }
  return mappable;
}

}  // namespace hdvsim::vfio_user
