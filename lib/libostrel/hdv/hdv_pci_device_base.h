// HdvPciDeviceBase<Device>: the HDV glue of a device class. It holds the HDV device
// handle and the bound entry points, and its static members are the entries of the one
// HDV_PCI_DEVICE_INTERFACE table; each casts HDV's context back to the Device and calls
// the Device's operation of the same name, behind a barrier that keeps exceptions inside.
#pragma once

#include <atomic>
#include <utility>

#include "hdv/hdv_abi.h"
#include "hdv/hdv_entry_points.h"
#include "platform/platform.h"

namespace libostrel {

template <class Device>
class HdvPciDeviceBase {
 public:
  virtual ~HdvPciDeviceBase() = default;

  HdvPciDeviceBase(const HdvPciDeviceBase&) = delete;
  HdvPciDeviceBase& operator=(const HdvPciDeviceBase&) = delete;

  // The table HDV receives at registration; static and never changed, since nothing says
  // whether HDV copies it.
  static const HDV_PCI_DEVICE_INTERFACE* callback_table() noexcept { return &kCallbackTable; }

  // The handle of the registered HDV device instance; null until registration succeeds.
  HDV_DEVICE hdv_device() const noexcept { return hdv_device_.load(std::memory_order_acquire); }
  const HdvEntryPoints& hdv() const noexcept { return hdv_; }

 protected:
  // Takes one reference to the platform module and binds the entry points from it.
  explicit HdvPciDeviceBase(platform::Module module) noexcept
      : module_(std::move(module)), hdv_(BindHdvEntryPoints(module_)) {}

  void set_hdv_device(HDV_DEVICE device) noexcept { hdv_device_.store(device, std::memory_order_release); }

 private:
  static Device& Self(void* ctx) noexcept { return *static_cast<Device*>(ctx); }

  // An exception from a host callback must not unwind into HDV.
  template <class Call>
  static HRESULT Barrier(Call&& call) noexcept {
    try {
      return call();
    } catch (...) {
      return HDV_E_UNEXPECTED;
    }
  }
  template <class Call>
  static void VoidBarrier(Call&& call) noexcept {
    try {
      call();
    } catch (...) {
    }
  }

  static HRESULT HDV_CALLBACK Initialize(void* ctx) noexcept {
    return Barrier([&] { return Self(ctx).Initialize(); });
  }
  static void HDV_CALLBACK Teardown(void* ctx) noexcept {
    VoidBarrier([&] { Self(ctx).Teardown(); });
  }
  static HRESULT HDV_CALLBACK SetConfiguration(void* ctx, uint32_t count, const wchar_t* const* values) noexcept {
    return Barrier([&] { return Self(ctx).SetConfiguration(count, values); });
  }
  static HRESULT HDV_CALLBACK GetDetails(void* ctx, HDV_PCI_PNP_ID* pnp_id, uint32_t probed_bars_count,
                                         uint32_t* probed_bars) noexcept {
    return Barrier([&] { return Self(ctx).GetDetails(pnp_id, probed_bars_count, probed_bars); });
  }
  static HRESULT HDV_CALLBACK Start(void* ctx) noexcept {
    return Barrier([&] { return Self(ctx).Start(); });
  }
  static void HDV_CALLBACK Stop(void* ctx) noexcept {
    VoidBarrier([&] { Self(ctx).Stop(); });
  }
  static HRESULT HDV_CALLBACK ReadConfigSpace(void* ctx, uint32_t offset, uint32_t* value) noexcept {
    return Barrier([&] { return Self(ctx).ReadConfigSpace(offset, value); });
  }
  static HRESULT HDV_CALLBACK WriteConfigSpace(void* ctx, uint32_t offset, uint32_t value) noexcept {
    return Barrier([&] { return Self(ctx).WriteConfigSpace(offset, value); });
  }
  // The hot path: the device answers its host callbacks' exceptions itself, so these entries
  // need no barrier and reach the operation by a plain jump.
  static HRESULT HDV_CALLBACK ReadInterceptedMemory(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                    uint64_t length, uint8_t* value) noexcept {
    static_assert(noexcept(Self(ctx).ReadInterceptedMemory(bar, offset, length, value)));
    return Self(ctx).ReadInterceptedMemory(bar, offset, length, value);
  }
  static HRESULT HDV_CALLBACK WriteInterceptedMemory(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                     uint64_t length, const uint8_t* value) noexcept {
    static_assert(noexcept(Self(ctx).WriteInterceptedMemory(bar, offset, length, value)));
    return Self(ctx).WriteInterceptedMemory(bar, offset, length, value);
  }

  static constexpr HDV_PCI_DEVICE_INTERFACE kCallbackTable = {HdvPciDeviceInterfaceVersion1,
                                                              &Initialize,
                                                              &Teardown,
                                                              &SetConfiguration,
                                                              &GetDetails,
                                                              &Start,
                                                              &Stop,
                                                              &ReadConfigSpace,
                                                              &WriteConfigSpace,
                                                              &ReadInterceptedMemory,
                                                              &WriteInterceptedMemory};

  std::atomic<HDV_DEVICE> hdv_device_{nullptr};
  platform::Module module_;
  const HdvEntryPoints hdv_;
};

}  // namespace libostrel
