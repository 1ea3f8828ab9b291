// The client's memory as the device reaches it: the DMA maps the client announced, each a
// mapping of the memory file it sent, and the apertures handed to the device. Only files sealed
// against shrinking are taken, since a view of a file cut short faults the process on its next
// touch; no descriptor is kept once its map is made. Nothing the client does to its maps or its
// memory may fault the process: copies over memory whose pages can vanish (hugetlbfs, where a
// punched hole is refilled only while the huge-page pool has a free page) go through the kernel,
// which answers a missing page with an error instead of SIGBUS, and an aperture whose map goes
// away keeps memory of its own in its place. Thread-safe: the connection's thread maps and
// unmaps while the device's threads copy.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "hdv/hdv_abi.h"
#include "vfio_user/unique_fd.h"
#include "vfio_user/wire.h"

namespace hdvsim::vfio_user {

class DmaSpace {
 public:
  DmaSpace() = default;
  DmaSpace(const DmaSpace&) = delete;
  DmaSpace& operator=(const DmaSpace&) = delete;
  // Unmaps the maps; apertures the device never destroyed stay mapped (reaching nothing), since
  // the device may still hold their addresses.
  ~DmaSpace();

  // Adds a map; answers 0 or an errno: EINVAL for a bad size, range or flags, or a descriptor
  // that is not a memory file sealed with F_SEAL_SHRINK and as large as offset + size (or a
  // hugetlbfs file where the kernel offers no guarded copy), EEXIST for an overlap, ENOSPC past
  // the limit, ENOMEM when mapping fails. A map without a descriptor is recorded (the client
  // may announce memory it does not share) but cannot be reached. Apertures over the new map's
  // addresses reach it from now on.
  uint32_t Map(const DmaMapPayload& request, UniqueFd fd);
  // As VFIO's type1 IOMMU (v2) unmaps: removes every map that lies wholly inside
  // [address, address + size) and answers 0, also when the range holds none; EINVAL for a size
  // of zero, a range past the end of the address space (it may end just at it), or one that
  // would split a map (nothing is removed then). Copies in flight finish first; apertures over a removed map stop reaching it.
  uint32_t Unmap(uint64_t address, uint64_t size);
  // Removes every map, as for VFIO_DMA_UNMAP_FLAG_ALL and when the client goes away.
  void Clear();
  size_t map_count() const;

  // HdvReadGuestMemory/HdvWriteGuestMemory: the range must lie in maps with a descriptor that
  // allow the direction (it may run across adjacent maps); else E_INVALIDARG and nothing moves.
  // A copy that meets a page the client took away (a hole in hugetlbfs memory the pool cannot
  // refill) stops there with E_INVALIDARG; the bytes before it may have moved.
  HRESULT Read(uint64_t address, uint32_t length, uint8_t* buffer) const;
  HRESULT Write(uint64_t address, uint32_t length, const uint8_t* buffer);

  // An aperture: a mapping of its own of [address, address + length), which may run across
  // adjacent maps (their pieces laid out contiguously), every one readable, with a descriptor,
  // and not hugetlbfs (a hole there would fault the device's own access, which nothing can
  // guard). write_protected makes it read-only. A writable aperture over a read-only map reads
  // the client's memory live but keeps what the device writes there in pages of its own, which
  // the client never sees (a read-only IOMMU map drops a device's write the same way).
  // Whenever a map under an aperture is removed, that stretch of the aperture becomes zeroed
  // memory of its own (still readable, and writable unless write_protected), so a device still
  // using it neither faults nor reaches memory the client may have reused; a copy of one of its
  // bytes then fails, which is how a device can tell. A new map at those addresses takes the
  // stretch over again, as a copy to them would reach it.
  HRESULT CreateAperture(uint64_t address, uint32_t length, bool write_protected, void** mapped);
  HRESULT DestroyAperture(void* mapped);
  size_t aperture_count() const;

 private:
  struct Mapping {
    uint64_t size = 0;
    uint32_t flags = 0;
    uint8_t* view = nullptr;  // the map's first byte, null without a descriptor
    void* region = nullptr;   // what mmap made: huge pages may start before view
    size_t region_length = 0;
    bool shared = false;      // MAP_SHARED; a read-only map's view is private (never written)
    bool may_vanish = false;  // hugetlbfs: copies are guarded, apertures refused
  };
  struct Aperture {
    uint8_t* base;        // page-aligned start of the span reserved for it
    size_t length;        // bytes reserved
    uint64_t guest_base;  // the guest address base maps
    bool write_protected;
  };
  using Pieces = std::vector<std::pair<uint64_t, const Mapping*>>;  // (guest start, its map)

  // With the lock held in either mode: the map holding address, or null.
  const Mapping* Find(uint64_t address, uint64_t* map_start) const;
  // With the lock held in either mode: the map holding all of [address, address + length)
  // with flag set (a copy's usual case, done without building pieces), else null.
  const Mapping* InOneMap(uint64_t address, uint64_t length, uint32_t flag, uint64_t* map_start) const;
  // With the lock held: the maps covering [address, address + length) in order, each with a
  // view and flag set; false if any byte is not covered.
  bool Cover(uint64_t address, uint64_t length, uint32_t flag, Pieces* out) const;
  // Read and Write: the checks, the lock and the walk over the maps, with copy moving the bytes.
  template <typename Buffer, typename Copy>
  HRESULT Transfer(uint64_t address, uint32_t length, Buffer* buffer, uint32_t flag, Copy copy) const;

  // With the lock held: the stretch of each aperture over [start, start + size) becomes memory
  // of its own (Sever) or a mapping of map's pages (Attach, where map can back an aperture).
  void SeverRange(uint64_t start, uint64_t size) noexcept;
  void AttachRange(uint64_t start, const Mapping& map) noexcept;
  // Maps bytes of guest memory at guest (inside map at map_start) to at, for an aperture.
  static bool Place(uint8_t* at, uint64_t guest, size_t bytes, uint64_t map_start, const Mapping& map,
                    bool write_protected) noexcept;
  static void Sever(uint8_t* at, size_t bytes, bool write_protected) noexcept;
  static bool CanBackAperture(const Mapping& map) noexcept;
  static void Release(Mapping& map) noexcept;

  mutable std::shared_mutex mutex_;   // guards maps_ and apertures_; copies hold it shared
  std::map<uint64_t, Mapping> maps_;  // by start address
  std::vector<Aperture> apertures_;
};

}  // namespace hdvsim::vfio_user
