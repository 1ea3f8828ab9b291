// Device: one emulated PCI function, owned; its model, configuration space, MSI, regions and
// guest memory.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "config_space.h"
#include "device_core.h"
#include "guest_memory.h"
#include "model.h"
#include "msi.h"
#include "region.h"
#include "status.h"
#include "trampolines.h"

namespace libostrel::kit {

/// Move-only. Destroying it deletes the library device (its regions end, the model's
/// OnUnregistered runs), unless an Aperture still holds it: then the last Aperture does. Destroy it
/// only once HDV can no longer call the device (the VM powered off).
class Device {
 public:
  /// A device with a zeroed image (and the process's device host if there is none yet).
  static Result<Device> Create(void* hcs_system, const LibOstrelGuid& class_id, const LibOstrelGuid& instance_id) {
    LibOstrelPciDev* handle = nullptr;
    const LibOstrelStatus status = LibOstrelNewPciDev(&handle, hcs_system, &class_id, &instance_id);
    if (status != LibOstrelStatusSuccess) return Status::FromLibrary(status);
    if (handle == nullptr) return Code::KitNoDevice;
    return Device(std::make_shared<detail::DeviceCore>(handle));
  }

  Device(Device&&) noexcept = default;             ///< the moved-from Device owns nothing
  Device& operator=(Device&&) noexcept = default;  ///< releases what it owned, then takes over

  /// Stores the model's life-cycle and intercept callbacks, then registers with HDV (OnRegistered
  /// runs before this returns).
  Status Register(Model& model) {
    model.slot_ = core_->model;
    core_->model->store(&model, std::memory_order_release);
    LibOstrelPciDev* const d = core_->handle;
    void* const context = core_.get();
    LibOstrelStatus status = LibOstrelPciDevLifeCycleOpRegister(d, &detail::OnStartTrampoline,
                                                                &detail::OnFirstWriteTrampoline,
                                                                &detail::OnStopTrampoline, context);
    if (status == LibOstrelStatusSuccess) {
      // One record serves every BAR; the index is only logged.
      status = LibOstrelPciDevMMIOIoRegionOpRegister(d, 0, &detail::OnWriteTrampoline, &detail::OnReadTrampoline,
                                                     context);
    }
    if (status != LibOstrelStatusSuccess) return Status::FromLibrary(status);
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    desc.on_registered = &detail::OnRegisteredTrampoline;
    desc.on_unregistered = &detail::OnUnregisteredTrampoline;
    return Status::FromLibrary(LibOstrelPciDevRegister(d, &desc, context));
  }

  /// Its configuration space.
  ConfigSpace Config() const { return ConfigSpace(core_.get()); }
  /// Its MSI and MSI-X capabilities, read and signalled.
  Msi Interrupts() const { return Msi(core_.get()); }
  /// Its guest's memory.
  GuestMemory Memory() const { return GuestMemory(core_.get()); }

  /// A library-owned region of size bytes at offset of bar. Offset and size are whole pages
  /// (KitRegionNotPageAligned): the library maps only whole pages, and bytes past the last whole
  /// page would reach the intercept callbacks instead of this memory. KitRegionOverlap for bytes a
  /// live region holds (the library would end that region behind its owner's back) or the MSI-X
  /// table or PBA of the capability applied, which the kit serves through the intercepts.
  /// KitNotRegistered before Register succeeded: HDV makes ranges of registered devices only, so
  /// a device maps its regions in OnRegistered or later.
  Result<Region> MapRegion(uint8_t bar, uint64_t offset, uint64_t size) {
    void* mapped = nullptr;
    const Status status = Claim(bar, offset, size, [&] {
      return LibOstrelPciDevMMIOMemRegionCreateEx(core_->handle, bar, offset, size, &mapped);
    });
    if (!status.ok()) return status;
    return Region(core_, bar, offset, std::span<uint8_t>(static_cast<uint8_t*>(mapped), size));
  }
  /// A region backed by the caller's section and its view (memory), which the caller keeps open
  /// until the region ends. The same checks as MapRegion.
  Result<Region> MapCallerRegion(uint8_t bar, uint64_t offset, std::span<uint8_t> memory, void* section) {
    const Status status = Claim(bar, offset, memory.size(), [&] {
      return LibOstrelPciDevMMIOMemRegionCreateWithHandle(core_->handle, bar, offset, memory.size(), memory.data(),
                                                          section);
    });
    if (!status.ok()) return status;
    return Region(core_, bar, offset, memory);
  }

  /// Exceptions the kit caught from the model's callbacks.
  uint64_t exceptions_caught() const { return core_->exceptions_caught.load(std::memory_order_relaxed); }
  /// For a library call the kit does not wrap; the Device still owns it.
  LibOstrelPciDev* handle() const { return core_->handle; }

 private:
  explicit Device(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}

  // Checks and records the region, then makes it with create; forgets it if that failed.
  template <typename Create>
  Status Claim(uint8_t bar, uint64_t offset, uint64_t size, Create&& create) {
    if (bar >= LIBOSTREL_BAR_COUNT) return Code::KitOutOfRange;
    if (!core_->registered.load(std::memory_order_acquire)) return Code::KitNotRegistered;
    if (size == 0 || offset % detail::kPageSize != 0 || size % detail::kPageSize != 0) {
      return Code::KitRegionNotPageAligned;
    }
    if (offset > UINT64_MAX - size) return Code::KitRangeWraps;
    // The guest must reach the MSI-X table and PBA through the intercepts, where the kit serves them.
    if (core_->msix.Touches(bar, offset, size)) return Code::KitRegionOverlap;
    {
      std::lock_guard lock(core_->regions_mutex);
      for (const auto& [key, other_size] : core_->live_regions) {
        if (key.first == bar && offset < key.second + other_size && key.second < offset + size) {
          return Code::KitRegionOverlap;
        }
      }
      core_->live_regions.emplace(std::pair{bar, offset}, size);
    }
    const LibOstrelStatus status = create();
    if (status != LibOstrelStatusSuccess) {
      std::lock_guard lock(core_->regions_mutex);
      core_->live_regions.erase({bar, offset});
    }
    return Status::FromLibrary(status);
  }

  std::shared_ptr<detail::DeviceCore> core_;
};

}  // namespace libostrel::kit
