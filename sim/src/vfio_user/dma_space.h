// The client's memory as the device reaches it: the DMA maps the client announced, each a
// mapping of the memory file it sent, and the apertures handed to the device. Only files sealed
// against shrinking are taken, since a view of a file cut short faults the process on its next
// touch; no descriptor is kept once its map is made. Thread-safe: the connection's thread maps
// and unmaps while the device's threads copy.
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
  ~DmaSpace();

  // Adds a map; answers 0 or an errno: EINVAL for a bad size, range or flags, or a descriptor
  // that is not a memory file sealed with F_SEAL_SHRINK and as large as offset + size, EEXIST
  // for an overlap, ENOSPC past the limit, ENOMEM when mapping fails. A map without a
  // descriptor is recorded (the client may announce memory it does not share) but cannot be
  // reached.
  uint32_t Map(const DmaMapPayload& request, UniqueFd fd);
  // Removes the map that matches exactly; ENOENT if none does. Copies in flight finish first,
  // and apertures inside it stop reaching the client's memory.
  uint32_t Unmap(uint64_t address, uint64_t size);
  // Removes every map, as when the client goes away.
  void Clear();
  size_t map_count() const;

  // HdvReadGuestMemory/HdvWriteGuestMemory: the range must lie in maps with a descriptor that
  // allow the direction (it may run across adjacent maps); else E_INVALIDARG and nothing moves.
  HRESULT Read(uint64_t address, uint32_t length, uint8_t* buffer) const;
  HRESULT Write(uint64_t address, uint32_t length, const uint8_t* buffer);

  // A mapping of its own of [address, address + length) inside one map: read-only when
  // write_protected. Unmapping the map under it leaves the aperture in place but inaccessible.
  HRESULT CreateAperture(uint64_t address, uint32_t length, bool write_protected, void** mapped);
  HRESULT DestroyAperture(void* mapped);
  size_t aperture_count() const;

 private:
  struct Mapping {
    uint64_t size = 0;
    uint32_t flags = 0;
    uint8_t* view = nullptr;  // the whole map, null without a descriptor; apertures remap from it
  };
  struct Aperture {
    void* base;          // page-aligned start of the mapping
    size_t length;       // bytes mapped
    uint64_t map_start;  // the map it came from
    bool severed;        // its map is gone; the pages no longer reach the client
  };

  // With the lock held in either mode: the map holding address, or null.
  const Mapping* Find(uint64_t address, uint64_t* map_start) const;
  // With the lock held in either mode: where [address, address + length) lies when one map with
  // flag set holds all of it (a copy's usual case, done without building pieces), else null.
  uint8_t* InOneMap(uint64_t address, uint64_t length, uint32_t flag) const;
  // With the lock held: the span of maps covering [address, address + length) with flag set,
  // as (view pointer, bytes) pieces; false if any byte is not covered.
  bool Pieces(uint64_t address, uint64_t length, uint32_t flag, std::vector<std::pair<uint8_t*, size_t>>* out) const;
  // Read and Write: the checks, the lock and the walk over the maps, with copy moving the bytes.
  template <typename Buffer, typename Copy>
  HRESULT Transfer(uint64_t address, uint32_t length, Buffer* buffer, uint32_t flag, Copy copy) const;
  void Sever(Aperture& aperture) noexcept;
  static void Release(Mapping& map) noexcept;

  mutable std::shared_mutex mutex_;  // guards maps_ and apertures_; copies hold it shared
  std::map<uint64_t, Mapping> maps_;     // by start address
  std::vector<Aperture> apertures_;
};

}  // namespace hdvsim::vfio_user
