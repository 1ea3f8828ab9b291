// Region: a section-backed range of a BAR (library-owned or the caller's), ended on scope exit.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "device_core.h"
#include "owner.h"
#include "status.h"

namespace libostrel::kit {

namespace detail {

inline constexpr uint64_t kPageSize = 4096;

struct RegionKey {
  std::weak_ptr<DeviceCore> core;
  uint8_t bar = 0;
  uint64_t offset = 0;
};
// Deleting a device ends its regions, so a region that outlives its device has nothing to end.
inline void ReleaseRegion(const RegionKey& key) noexcept {
  const std::shared_ptr<DeviceCore> core = key.core.lock();
  if (!core) return;
  (void)LibOstrelPciDevMMIOMemRegionDestroyEx(core->handle, key.bar, key.offset);
  std::lock_guard lock(core->regions_mutex);
  core->live_regions.erase({key.bar, key.offset});
}

}  // namespace detail

/// The guest reaches bytes() directly, without a callback. For a library-owned region they are the
/// library's memory, valid until the region ends; for a caller's region, the caller's view.
class Region {
 public:
  uint8_t bar() const { return owner_.key().bar; }         ///< the BAR it lies in
  uint64_t offset() const { return owner_.key().offset; }  ///< its offset in the BAR
  std::span<uint8_t> bytes() const { return bytes_; }      ///< the memory the guest reaches

 private:
  friend class Device;
  Region(std::weak_ptr<detail::DeviceCore> core, uint8_t bar, uint64_t offset, std::span<uint8_t> bytes)
      : owner_(detail::RegionKey{std::move(core), bar, offset}), bytes_(bytes) {}

  detail::Owner<detail::RegionKey, &detail::ReleaseRegion> owner_;
  std::span<uint8_t> bytes_;
};

}  // namespace libostrel::kit
