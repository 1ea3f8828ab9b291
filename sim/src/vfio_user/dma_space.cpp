// DMA maps of the client's memory and the device's copies over them.
#include "vfio_user/dma_space.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "core/hresults.h"

namespace hdvsim::vfio_user {
namespace {

constexpr long kHugetlbfsMagic = 0x958458f6;  // linux/magic.h's HUGETLBFS_MAGIC

bool Overlaps(uint64_t a_start, uint64_t a_size, uint64_t b_start, uint64_t b_size) noexcept {
  return a_start < b_start + b_size && b_start < a_start + a_size;
}

// What a memory file offers a map of [offset, end): whether it can back it at all, and the
// alignment its mappings need (its huge page on hugetlbfs, else 0).
struct Backing {
  bool usable = false;
  size_t huge_page = 0;
};

// A memory file that can never become shorter than the range [offset, end). The seal is read
// before the size: once F_SEAL_SHRINK is on it cannot come off, so the size seen stays.
Backing BackingOf(int fd, uint64_t offset, uint64_t end) noexcept {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return {};
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || offset % kPageSize != 0 ||
      static_cast<uint64_t>(file.st_size) < end) {
    return {};
  }
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return {};
  if (static_cast<long>(system.f_type) != kHugetlbfsMagic) return {true, 0};
  // Sealing stops a shrink, not a hole (fallocate's PUNCH_HOLE); a hole in hugetlbfs memory is
  // refilled on the next touch only while the pool has a free huge page, and otherwise that
  // touch is SIGBUS.
  return {system.f_bsize > 0, static_cast<size_t>(system.f_bsize)};
}

// Moves bytes between the process's own memory and guest memory through the kernel, which
// answers a page it cannot bring in with EFAULT where a load or store would be SIGBUS.
bool GuardedCopy(uint8_t* to, const uint8_t* from, size_t bytes, bool from_guest) noexcept {
  while (bytes > 0) {
    iovec local{const_cast<uint8_t*>(from_guest ? to : from), bytes};
    iovec remote{const_cast<uint8_t*>(from_guest ? from : to), bytes};
    const ssize_t moved = from_guest ? ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0)
                                     : ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
    if (moved <= 0) return false;
    to += moved;
    from += moved;
    bytes -= static_cast<size_t>(moved);
  }
  return true;
}

// Whether the kernel lets this process copy to itself that way (a seccomp filter may not).
bool GuardedCopyWorks() noexcept {
  uint8_t source = 1;
  uint8_t target = 0;
  return GuardedCopy(&target, &source, 1, true) && target == 1;
}

}  // namespace

DmaSpace::~DmaSpace() { Clear(); }

void DmaSpace::Release(Mapping& map) noexcept {
  if (map.region != nullptr) ::munmap(map.region, map.region_length);
  map.region = nullptr;
  map.view = nullptr;
}

uint32_t DmaSpace::Map(const DmaMapPayload& request, UniqueFd fd) {
  if (request.size == 0 || request.address > UINT64_MAX - request.size) return EINVAL;
  // Page-aligned, as the page size offered in the capabilities asks, so that an aperture's
  // pages each lie in one map.
  if (request.address % kPageSize != 0 || request.size % kPageSize != 0) return EINVAL;
  if ((request.flags & ~(kDmaReadable | kDmaWritable)) != 0 || request.flags == 0) return EINVAL;
  Backing backing;
  if (fd) {
    if (request.offset > UINT64_MAX - request.size) return EINVAL;
    backing = BackingOf(fd.get(), request.offset, request.offset + request.size);
    if (!backing.usable || (backing.huge_page != 0 && !GuardedCopyWorks())) return EINVAL;
  }
  std::unique_lock lock(mutex_);
  for (const auto& [start, map] : maps_) {
    if (Overlaps(start, map.size, request.address, request.size)) return EEXIST;
  }
  if (maps_.size() >= kMaxDmaMaps) return ENOSPC;
  Mapping entry;
  entry.size = request.size;
  entry.flags = request.flags;
  if (fd) {
    const int protection =
        ((request.flags & kDmaReadable) != 0 ? PROT_READ : 0) | ((request.flags & kDmaWritable) != 0 ? PROT_WRITE : 0);
    // hugetlbfs maps whole huge pages only: the mapping starts at the huge page holding offset.
    const size_t align = backing.huge_page != 0 ? backing.huge_page : kPageSize;
    const uint64_t first = request.offset / align * align;
    const uint64_t lead = request.offset - first;
    const uint64_t length = (lead + request.size + align - 1) / align * align;
    if (length > SIZE_MAX) return ENOMEM;
    entry.may_vanish = backing.huge_page != 0;
    // A read-only map's view is private: it is never written, so it reads the file's pages
    // live, and a writable aperture over it can take copy-on-write pages from it.
    entry.shared = request.flags != kDmaReadable || entry.may_vanish;
    void* region = ::mmap(nullptr, static_cast<size_t>(length), protection, entry.shared ? MAP_SHARED : MAP_PRIVATE,
                          fd.get(), static_cast<off_t>(first));
    if (region == MAP_FAILED) return ENOMEM;
    entry.region = region;
    entry.region_length = static_cast<size_t>(length);
    entry.view = static_cast<uint8_t*>(region) + lead;
  }
  const auto placed = maps_.emplace(request.address, std::move(entry)).first;
  AttachRange(placed->first, placed->second);
  return 0;
}

uint32_t DmaSpace::Unmap(uint64_t address, uint64_t size) {
  // A range may end at the top of the address space (QEMU unmaps an IOMMU's space above the
  // interrupt window that way), so it is handled by its last byte.
  if (size == 0 || size - 1 > UINT64_MAX - address) return EINVAL;
  const uint64_t last = address + (size - 1);
  std::unique_lock lock(mutex_);
  uint64_t start = 0;
  if (Find(address, &start) != nullptr && start != address) return EINVAL;
  if (const Mapping* map = Find(last, &start); map != nullptr && last - start != map->size - 1) return EINVAL;
  for (auto it = maps_.lower_bound(address); it != maps_.end() && it->first <= last;) {
    SeverRange(it->first, it->second.size);
    Release(it->second);
    it = maps_.erase(it);
  }
  return 0;
}

void DmaSpace::Clear() {
  std::unique_lock lock(mutex_);
  for (auto& [start, map] : maps_) {
    SeverRange(start, map.size);
    Release(map);
  }
  maps_.clear();
}

size_t DmaSpace::map_count() const {
  std::shared_lock lock(mutex_);
  return maps_.size();
}

const DmaSpace::Mapping* DmaSpace::Find(uint64_t address, uint64_t* map_start) const {
  auto after = maps_.upper_bound(address);
  if (after == maps_.begin()) return nullptr;
  const auto& [start, map] = *std::prev(after);
  if (address - start >= map.size) return nullptr;
  *map_start = start;
  return &map;
}

bool DmaSpace::Cover(uint64_t address, uint64_t length, uint32_t flag, Pieces* out) const {
  while (length > 0) {
    uint64_t start = 0;
    const Mapping* map = Find(address, &start);
    if (map == nullptr || map->view == nullptr || (map->flags & flag) == 0) return false;
    const uint64_t piece = std::min<uint64_t>(length, map->size - (address - start));
    out->emplace_back(start, map);
    address += piece;
    length -= piece;
  }
  return true;
}

const DmaSpace::Mapping* DmaSpace::InOneMap(uint64_t address, uint64_t length, uint32_t flag,
                                            uint64_t* map_start) const {
  const Mapping* map = Find(address, map_start);
  if (map == nullptr || map->view == nullptr || (map->flags & flag) == 0) return nullptr;
  return length <= map->size - (address - *map_start) ? map : nullptr;
}

// Copies length bytes between guest memory at address and buffer, in the direction copy takes
// (its first argument the guest's bytes, its second the buffer's, then the length and the map;
// it answers whether the bytes moved).
template <typename Buffer, typename Copy>
HRESULT DmaSpace::Transfer(uint64_t address, uint32_t length, Buffer* buffer, uint32_t flag, Copy copy) const {
  if (length != 0 && buffer == nullptr) return kPointer;
  if (address > UINT64_MAX - length) return kInvalidArg;
  std::shared_lock lock(mutex_);
  uint64_t start = 0;
  if (const Mapping* map = InOneMap(address, length, flag, &start)) {
    // A zero-byte copy may come without a buffer.
    return length == 0 || copy(map->view + (address - start), buffer, length, *map) ? kOk : kInvalidArg;
  }
  Pieces pieces;
  if (!Cover(address, length, flag, &pieces)) return kInvalidArg;
  for (const auto& [map_start, map] : pieces) {
    const uint64_t inside = address - map_start;
    const auto bytes = static_cast<size_t>(std::min<uint64_t>(length, map->size - inside));
    if (!copy(map->view + inside, buffer, bytes, *map)) return kInvalidArg;
    address += bytes;
    buffer += bytes;
    length -= static_cast<uint32_t>(bytes);
  }
  return kOk;
}

HRESULT DmaSpace::Read(uint64_t address, uint32_t length, uint8_t* buffer) const {
  return Transfer(address, length, buffer, kDmaReadable,
                  [](const uint8_t* guest, uint8_t* out, size_t bytes, const Mapping& map) {
                    if (map.may_vanish) return GuardedCopy(out, guest, bytes, true);
                    std::memcpy(out, guest, bytes);
                    return true;
                  });
}

HRESULT DmaSpace::Write(uint64_t address, uint32_t length, const uint8_t* buffer) {
  return Transfer(address, length, buffer, kDmaWritable,
                  [](uint8_t* guest, const uint8_t* in, size_t bytes, const Mapping& map) {
                    if (map.may_vanish) return GuardedCopy(guest, in, bytes, false);
                    std::memcpy(guest, in, bytes);
                    return true;
                  });
}

}  // namespace hdvsim::vfio_user
