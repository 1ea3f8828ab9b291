// PciDevice: one emulated PCI function, the object behind a device handle and the
// context of its HDV device instance.
//
// Locks (never one held while taking the other; host code in on_registered may nest
// them, device mutex first):
// - device_mutex_ (recursive) guards config_space_ only;
// - bar_mutexes_[i] guards bar_regions_[i] and is held across the platform and HDV
//   calls of a region operation on BAR i.
// A hold under which a line can be written is a DeferredLogLock, so that the line reaches
// the log callback only after the release.
// Read and written without a lock, hence atomic: the HDV handles, the registration
// context and on_unregistered. The IoRegionOps and LifeCycleOps records are immutable and
// each is reached through one atomic pointer (PublishedRecord), so a reader gets the
// callbacks and the context of one registration; an access that overlaps a change finishes
// on the record it loaded, which stays valid until the device is freed.
// Deletion must not overlap any other call of the host on the device; it orders itself only
// against the device's callbacks in flight (device/host_call_gate.h). A deleted device that HDV
// may still call is parked (device/parked_devices.h): gone_ is set, the records are sealed as
// the gone answers, and every HDV callback answers as a function that is gone, reaching no host
// callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config/pci_config_space.h"
#include "device/guest_interfaces.h"
#include "device/published_record.h"
#include "hdv/hdv_pci_device_base.h"
#include "libostrel/libostrel.h"
#include "platform/platform.h"

namespace libostrel {

class MmioRegionMapping;

// Host callbacks for intercepted BAR accesses; one record serves all six BARs.
struct IoRegionOps {
  LibOstrelIoRegionReadFn read = nullptr;
  LibOstrelIoRegionWriteFn write = nullptr;
  void* context = nullptr;
  bool operator==(const IoRegionOps&) const = default;
};

// Host callbacks for start, stop and the device's first intercepted write.
struct LifeCycleOps {
  LibOstrelLifeCycleFn start = nullptr;
  LibOstrelLifeCycleFn first_write = nullptr;
  LibOstrelLifeCycleFn stop = nullptr;
  void* context = nullptr;
  bool operator==(const LifeCycleOps&) const = default;
};

class PciDevice final : public HdvPciDeviceBase<PciDevice>,
                        public IPciGuestMmioMappings,
                        public IPciGuestMemoryAccess,
                        public IPciGuestMsiAccess {
 public:
  using RegionMap = std::unordered_map<uint64_t, std::unique_ptr<MmioRegionMapping>>;

  PciDevice(platform::Module module, HCS_SYSTEM hcs_system, HDV_HOST device_host, const GUID& class_id,
            const GUID& instance_id) noexcept;
  ~PciDevice() override;

  // The device handle of the public interface is this object's address.
  LibOstrelPciDev* handle() noexcept { return reinterpret_cast<LibOstrelPciDev*>(this); }
  static PciDevice* FromHandle(LibOstrelPciDev* device) noexcept { return reinterpret_cast<PciDevice*>(device); }

  // ---- Identity (device/pci_device.cpp) ----
  HCS_SYSTEM hcs_system() const noexcept { return hcs_system_; }
  HDV_HOST device_host() const noexcept { return device_host_; }
  const GUID& class_id() const noexcept { return class_id_; }
  const GUID& instance_id() const noexcept { return instance_id_; }
  // The device host's generation at creation, and the link of the parked-device lists.
  uint64_t host_generation() const noexcept { return host_generation_; }
  PciDevice*& next_parked() noexcept { return next_parked_; }

  // ---- Registration and life cycle (device/registration.cpp, device/life_cycle.cpp) ----
  bool RegisterDevice(const LibOstrelRegisterDesc& desc, void* context);
  // Ends the regions, makes the device answer as gone (the callback records cleared), runs
  // on_unregistered: everything deletion does before the device is freed or parked. False, with
  // nothing done, when it is called from a callback of another device and would wait for a
  // callback of this one that is itself deleting that other device (see HostCallWait).
  bool UnRegisterDevice();
  // False when the record cannot be stored (memory exhausted); the previous one stays.
  bool SetLifeCycleOps(LibOstrelLifeCycleFn start, LibOstrelLifeCycleFn first_write, LibOstrelLifeCycleFn stop,
                       void* context) noexcept;
  void ClearLifeCycleOps() noexcept;

  // HDV life-cycle callbacks.
  HRESULT Initialize() noexcept;
  void Teardown() noexcept;
  HRESULT SetConfiguration(uint32_t count, const wchar_t* const* values) noexcept;
  HRESULT Start();
  void Stop();

  // ---- Configuration space (config/) ----
  uint8_t GetConfigByte(uint32_t offset) noexcept;
  uint16_t GetConfigWord(uint32_t offset) noexcept;
  uint32_t GetConfigDWord(uint32_t offset) noexcept;
  uint64_t GetConfigQWord(uint32_t offset) noexcept;
  void SetConfigByte(uint32_t offset, uint8_t value) noexcept;
  void SetConfigWord(uint32_t offset, uint16_t value) noexcept;
  void SetConfigDWord(uint32_t offset, uint32_t value) noexcept;
  void SetConfigQWord(uint32_t offset, uint64_t value) noexcept;

  void SetVendorId(uint16_t value) noexcept;
  void SetDeviceId(uint16_t value) noexcept;
  void SetRevisionId(uint8_t value) noexcept;
  void SetClassSub(uint8_t value) noexcept;
  void SetClassBase(uint8_t value) noexcept;
  void SetSubSystemVendorId(uint16_t value) noexcept;
  void SetSubSystemId(uint16_t value) noexcept;
  void SetInterruptLine(uint8_t value) noexcept;
  void SetInterruptPin(uint8_t value) noexcept;

  // BAR registers; bar_index 0 to 5 (the exports refuse larger ones).
  void SetBaseAddress(uint8_t bar_index, uint8_t is_io, uint8_t prefetchable, uint8_t is_64bit,
                      uint32_t address) noexcept;
  void SetBaseAddressRaw(uint8_t bar_index, uint32_t address) noexcept;
  uint32_t GetBaseAddress(uint8_t bar_index) noexcept;

  // HDV configuration callbacks.
  HRESULT GetDetails(HDV_PCI_PNP_ID* pnp_id, uint32_t probed_bars_count, uint32_t* probed_bars) noexcept;
  HRESULT ReadConfigSpace(uint32_t offset, uint32_t* value) noexcept;
  HRESULT WriteConfigSpace(uint32_t offset, uint32_t value) noexcept;

  // MSI.
  uint64_t GetMsiAddress() noexcept;
  uint32_t GetMsiData() noexcept;
  HRESULT DeliverMsiInterrupt(uint64_t msi_address, uint32_t data) noexcept override;

  // ---- Intercepted BAR access (memory/) ----
  // False when the record cannot be stored (memory exhausted); the previous one stays.
  bool SetIoRegionOps(LibOstrelIoRegionWriteFn write, LibOstrelIoRegionReadFn read, void* context) noexcept;
  void ClearIoRegionOps() noexcept;
  // noexcept, catching inside, so that the table entries reach them by a plain jump.
  HRESULT ReadInterceptedMemory(HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length, uint8_t* value) noexcept;
  HRESULT WriteInterceptedMemory(HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                                 const uint8_t* value) noexcept;

  // ---- Section-backed regions (memory/) ----
  HRESULT MapSingleRegion(uint8_t bar_index, uint64_t offset, uint64_t size, void** mapped_address_out);
  HRESULT MapSingleRegion(uint8_t bar_index, uint64_t offset, uint64_t size, void* host_address, void* section_handle);
  void DestroySingleRegion(uint8_t bar_index, uint64_t offset);
  // Ends every region, BAR 0 first, each BAR under its mutex (deletion only, once the device
  // is gone: no region is made afterwards).
  void DestroyAllRegions() noexcept;
  // For tests and diagnostics: the number of regions of a BAR, under its mutex.
  size_t RegionCount(uint8_t bar_index);

  HRESULT CreateMmioRegionMappings(uint8_t bar_index, uint64_t offset_in_pages, uint64_t length_in_pages,
                                   uint32_t mapping_flags, void* section_handle,
                                   uint64_t section_offset_in_pages) noexcept override;
  HRESULT DestroyMmioRegionMappings(uint8_t bar_index, uint64_t offset_in_pages) noexcept override;

  // ---- Guest memory (memory/) ----
  HRESULT PhysicalMemoryGetAddr(uint64_t gpa, uint32_t byte_count, uint32_t write_protected,
                                void** mapped_address) noexcept override;
  HRESULT PhysicalMemoryFreeMappedAddr(void* mapped_address) noexcept override;
  HRESULT ReadGuestMemory(uint64_t gpa, uint32_t byte_count, uint8_t* buffer) noexcept override;
  HRESULT WriteGuestMemory(uint64_t gpa, uint32_t byte_count, const uint8_t* buffer) noexcept override;
  HRESULT Reserved1() noexcept override;
  HRESULT Reserved2() noexcept override;

 private:
  // Runs under device_mutex_ after a guest write at 0x40 (config/msi.cpp).
  void ExamineMsiCapability() noexcept;
  // Seals the records of a function that is gone, for good: the intercepted-access record
  // (memory/) and the empty LifeCycleOps (device/life_cycle.cpp).
  void AnswerInterceptedAccessesAsGone() noexcept;
  void SealLifeCycleOpsAsGone() noexcept;
  bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }

  const HCS_SYSTEM hcs_system_;
  const HDV_HOST device_host_;
  std::atomic<HDV_DEVICE> registered_hdv_device_{nullptr};
  const GUID class_id_;
  const GUID instance_id_;
  const uint64_t host_generation_;
  PciDevice* next_parked_ = nullptr;  // guarded by the parking lot's mutex
  // Set once, by deletion; HDV's callbacks read it without a lock.
  std::atomic<bool> gone_{false};

  // The hot path of intercepted accesses reads only these, kept on their own cache line
  // so that configuration traffic on the image does not evict them.
  struct alignas(64) HotPath {
    platform::OnceGuard first_write_guard;
    PublishedRecord<IoRegionOps> io_region_ops;
  } hot_;

  std::atomic<LibOstrelUnregisteredFn> on_unregistered_{nullptr};
  std::atomic<void*> registration_context_{nullptr};
  PublishedRecord<LifeCycleOps> life_cycle_ops_;

  std::recursive_mutex device_mutex_;
  alignas(64) PciConfigSpace config_space_{};
  PciConfigSpace* const config_ = &config_space_;  // never changes; handed to on_registered

  std::array<std::mutex, LIBOSTREL_BAR_COUNT> bar_mutexes_;
  std::array<RegionMap, LIBOSTREL_BAR_COUNT> bar_regions_;
};

}  // namespace libostrel
