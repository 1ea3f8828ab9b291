// DMA maps of the client's memory and the device's copies and apertures over them.
#include "vfio_user/dma_space.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "core/hresults.h"

namespace hdvsim::vfio_user {
namespace {

bool Overlaps(uint64_t a_start, uint64_t a_size, uint64_t b_start, uint64_t b_size) noexcept {
  return a_start < b_start + b_size && b_start < a_start + a_size;
}

// A memory file that can never become shorter than the range [offset, end). The seal is read
// before the size: once F_SEAL_SHRINK is on it cannot come off, so the size seen stays.
bool BacksRange(int fd, uint64_t offset, uint64_t end) noexcept {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  struct stat file {};
  return ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && offset % kPageSize == 0 &&
         static_cast<uint64_t>(file.st_size) >= end;
}

}  // namespace

DmaSpace::~DmaSpace() {
  Clear();
  for (Aperture& aperture : apertures_) ::munmap(aperture.base, aperture.length);
}

void DmaSpace::Release(Mapping& map) noexcept {
  if (map.view != nullptr) ::munmap(map.view, map.size);
  map.view = nullptr;
}

void DmaSpace::Sever(Aperture& aperture) noexcept {
  if (aperture.severed) return;
  // Same address, no access: a device still using the aperture faults instead of reaching
  // memory the client may have given to something else.
  ::mmap(aperture.base, aperture.length, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  aperture.severed = true;
}

uint32_t DmaSpace::Map(const DmaMapPayload& request, UniqueFd fd) {
  if (request.size == 0 || request.address > UINT64_MAX - request.size) return EINVAL;
  if ((request.flags & ~(kDmaReadable | kDmaWritable)) != 0 || request.flags == 0) return EINVAL;
  if (fd && (request.offset > UINT64_MAX - request.size ||
             !BacksRange(fd.get(), request.offset, request.offset + request.size))) {
    return EINVAL;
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
    const int protection = ((request.flags & kDmaReadable) != 0 ? PROT_READ : 0) |
                           ((request.flags & kDmaWritable) != 0 ? PROT_WRITE : 0);
    void* view = ::mmap(nullptr, request.size, protection, MAP_SHARED, fd.get(), static_cast<off_t>(request.offset));
    if (view == MAP_FAILED) return ENOMEM;
    entry.view = static_cast<uint8_t*>(view);
  }
  maps_.emplace(request.address, std::move(entry));
  return 0;
}

uint32_t DmaSpace::Unmap(uint64_t address, uint64_t size) {
  std::unique_lock lock(mutex_);
  auto found = maps_.find(address);
  if (found == maps_.end() || found->second.size != size) return ENOENT;
  for (Aperture& aperture : apertures_) {
    if (aperture.map_start == address) Sever(aperture);
  }
  Release(found->second);
  maps_.erase(found);
  return 0;
}

void DmaSpace::Clear() {
  std::unique_lock lock(mutex_);
  for (Aperture& aperture : apertures_) Sever(aperture);
  for (auto& [start, map] : maps_) Release(map);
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

bool DmaSpace::Pieces(uint64_t address, uint64_t length, uint32_t flag,
                      std::vector<std::pair<uint8_t*, size_t>>* out) const {
  while (length > 0) {
    uint64_t start = 0;
    const Mapping* map = Find(address, &start);
    if (map == nullptr || map->view == nullptr || (map->flags & flag) == 0) return false;
    const uint64_t inside = address - start;
    const uint64_t piece = std::min<uint64_t>(length, map->size - inside);
    out->emplace_back(map->view + inside, static_cast<size_t>(piece));
    address += piece;
    length -= piece;
  }
  return true;
}

uint8_t* DmaSpace::InOneMap(uint64_t address, uint64_t length, uint32_t flag) const {
  uint64_t start = 0;
  const Mapping* map = Find(address, &start);
  if (map == nullptr || map->view == nullptr || (map->flags & flag) == 0) return nullptr;
  const uint64_t inside = address - start;
  return length <= map->size - inside ? map->view + inside : nullptr;
}

// Copies length bytes between guest memory at address and buffer, in the direction copy takes
// (its first argument the guest's bytes, its second the buffer's, the length last).
template <typename Buffer, typename Copy>
HRESULT DmaSpace::Transfer(uint64_t address, uint32_t length, Buffer* buffer, uint32_t flag, Copy copy) const {
  if (length != 0 && buffer == nullptr) return kPointer;
  if (address > UINT64_MAX - length) return kInvalidArg;
  std::shared_lock lock(mutex_);
  if (uint8_t* guest = InOneMap(address, length, flag)) {
    if (length != 0) copy(guest, buffer, length);  // a zero-byte copy may come without a buffer
    return kOk;
  }
  std::vector<std::pair<uint8_t*, size_t>> pieces;
  if (!Pieces(address, length, flag, &pieces)) return kInvalidArg;
  for (const auto& [guest, bytes] : pieces) {
    copy(guest, buffer, bytes);
    buffer += bytes;
  }
  return kOk;
}

HRESULT DmaSpace::Read(uint64_t address, uint32_t length, uint8_t* buffer) const {
  return Transfer(address, length, buffer, kDmaReadable,
                  [](const uint8_t* guest, uint8_t* out, size_t bytes) { std::memcpy(out, guest, bytes); });
}

HRESULT DmaSpace::Write(uint64_t address, uint32_t length, const uint8_t* buffer) {
  return Transfer(address, length, buffer, kDmaWritable,
                  [](uint8_t* guest, const uint8_t* in, size_t bytes) { std::memcpy(guest, in, bytes); });
}

HRESULT DmaSpace::CreateAperture(uint64_t address, uint32_t length, bool write_protected, void** mapped) {
  if (mapped == nullptr) return kPointer;
  if (length == 0 || address > UINT64_MAX - length) return kInvalidArg;
  std::unique_lock lock(mutex_);
  uint64_t start = 0;
  const Mapping* map = Find(address, &start);
  if (map == nullptr || map->view == nullptr || (map->flags & kDmaReadable) == 0) return kInvalidArg;
  if (!write_protected && (map->flags & kDmaWritable) == 0) return kInvalidArg;
  const uint64_t inside = address - start;
  if (length > map->size - inside) return kInvalidArg;  // one map only: a mapping is one file's pages
  const uint64_t first_page = inside / kPageSize * kPageSize;
  const uint64_t lead = inside - first_page;
  const size_t span = static_cast<size_t>((lead + length + kPageSize - 1) / kPageSize * kPageSize);
  // A second mapping of the same shared pages, made from the map's view (mremap with an old
  // size of 0), so no descriptor has to be kept for it.
  void* base = ::mremap(map->view + first_page, 0, span, MREMAP_MAYMOVE);
  if (base == MAP_FAILED) return kOutOfMemory;
  if (write_protected && ::mprotect(base, span, PROT_READ) != 0) {
    ::munmap(base, span);
    return kOutOfMemory;
  }
  apertures_.push_back(Aperture{base, span, start, false});
  *mapped = static_cast<uint8_t*>(base) + lead;
  return kOk;
}

HRESULT DmaSpace::DestroyAperture(void* mapped) {
  std::unique_lock lock(mutex_);
  for (auto it = apertures_.begin(); it != apertures_.end(); ++it) {
    auto* base = static_cast<uint8_t*>(it->base);
    auto* at = static_cast<uint8_t*>(mapped);
    // The address handed out lies within the first page of its mapping.
    if (at >= base && at < base + kPageSize) {
      ::munmap(it->base, it->length);
      apertures_.erase(it);
      return kOk;
    }
  }
  return kNotFound;
}

size_t DmaSpace::aperture_count() const {
  std::shared_lock lock(mutex_);
  return apertures_.size();
}

}  // namespace hdvsim::vfio_user
