// The device's apertures over the client's DMA maps: made from the maps' views without a
// descriptor, laid out contiguously across adjacent maps, and kept harmless when maps go.
#include <sys/mman.h>

#include <algorithm>

#include "core/hresults.h"
#include "vfio_user/dma_space.h"

namespace hdvsim::vfio_user {
namespace {

uint8_t* Reserve(size_t length) noexcept {
  void* at = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
}

}  // namespace

bool DmaSpace::CanBackAperture(const Mapping& map) noexcept {
  return map.view != nullptr && (map.flags & kDmaReadable) != 0 && !map.may_vanish;
}

void DmaSpace::Sever(uint8_t* at, size_t bytes, bool write_protected) noexcept {
  // Same address, zeroed memory of the aperture's own: a device still using it neither faults
  // nor reaches memory the client may have given to something else.
  ::mmap(at, bytes, write_protected ? PROT_READ : PROT_READ | PROT_WRITE,
         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

bool DmaSpace::Place(uint8_t* at, uint64_t guest, size_t bytes, uint64_t map_start, const Mapping& map,
                     bool write_protected) noexcept {
  uint8_t* source = map.view + (guest - map_start);
  if (map.shared) {
    // A second mapping of the same shared pages (mremap with an old size of 0), so no
    // descriptor has to be kept for it.
    if (::mremap(source, 0, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at) == MAP_FAILED) return false;
    return !write_protected || ::mprotect(at, bytes, PROT_READ) == 0;
  }
  // A read-only map's private view: moving its page tables out (leaving the view in place)
  // gives a private mapping of the same file pages, read live until the device writes a page,
  // which then becomes the aperture's own copy.
  if (::mremap(source, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, at) == MAP_FAILED) return false;
  return write_protected || ::mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void DmaSpace::SeverRange(uint64_t start, uint64_t size) noexcept {
  for (const Aperture& aperture : apertures_) {
    const uint64_t low = std::max(start, aperture.guest_base);
    const uint64_t high = std::min(start + size, aperture.guest_base + aperture.length);
    if (low < high)
      Sever(aperture.base + (low - aperture.guest_base), static_cast<size_t>(high - low), aperture.write_protected);
  }
}

void DmaSpace::AttachRange(uint64_t start, const Mapping& map) noexcept {
  if (!CanBackAperture(map)) return;  // those stretches stay memory of their own
  for (const Aperture& aperture : apertures_) {
    const uint64_t low = std::max(start, aperture.guest_base);
    const uint64_t high = std::min(start + map.size, aperture.guest_base + aperture.length);
    if (low >= high) continue;
    uint8_t* at = aperture.base + (low - aperture.guest_base);
    const auto bytes = static_cast<size_t>(high - low);
    if (!Place(at, low, bytes, start, map, aperture.write_protected)) Sever(at, bytes, aperture.write_protected);
  }
}

HRESULT DmaSpace::CreateAperture(uint64_t address, uint32_t length, bool write_protected, void** mapped) {
  if (mapped == nullptr) return kPointer;
  if (length == 0 || address > UINT64_MAX - length) return kInvalidArg;
  const uint64_t guest_base = address / kPageSize * kPageSize;
  const uint64_t span = (address - guest_base + length + kPageSize - 1) / kPageSize * kPageSize;
  std::unique_lock lock(mutex_);
  Pieces pieces;
  if (!Cover(address, length, kDmaReadable, &pieces)) return kInvalidArg;
  for (const auto& [start, map] : pieces) {
    if (!CanBackAperture(*map)) return kInvalidArg;
  }
  uint8_t* base = Reserve(static_cast<size_t>(span));
  if (base == nullptr) return kOutOfMemory;
  // Maps are page-aligned, so each page of the span lies in one of them.
  for (const auto& [start, map] : pieces) {
    const uint64_t low = std::max(start, guest_base);
    const uint64_t high = std::min(start + map->size, guest_base + span);
    if (!Place(base + (low - guest_base), low, static_cast<size_t>(high - low), start, *map, write_protected)) {
      ::munmap(base, static_cast<size_t>(span));
      return kOutOfMemory;
    }
  }
  apertures_.push_back(Aperture{base, static_cast<size_t>(span), guest_base, write_protected});
  *mapped = base + (address - guest_base);
  return kOk;
}

HRESULT DmaSpace::DestroyAperture(void* mapped) {
  std::unique_lock lock(mutex_);
  auto* at = static_cast<uint8_t*>(mapped);
  // The address handed out lies within the first page of its span.
  const auto found = std::find_if(apertures_.begin(), apertures_.end(), [&](const Aperture& aperture) {
    return at >= aperture.base && at < aperture.base + kPageSize;
  });
  if (found == apertures_.end()) return kNotFound;
  ::munmap(found->base, found->length);
  apertures_.erase(found);
  return kOk;
}

size_t DmaSpace::aperture_count() const {
  std::shared_lock lock(mutex_);
  return apertures_.size();
}

}  // namespace hdvsim::vfio_user
