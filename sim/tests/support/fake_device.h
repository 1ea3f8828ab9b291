// A tiny PCI function behind a hand-written HDV callback table: a byte image of configuration
// space, recorded callbacks, chosen failures, and hooks that let a callback re-enter HDV.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hdv/hdv_abi.h"

namespace hdvsim::testing {

struct InterceptedWrite {
  uint32_t bar;
  uint64_t offset;
  uint64_t length;
  uint64_t value;
};

class FakeDevice {
 public:
  static const HDV_PCI_DEVICE_INTERFACE kTable;

  // Configuration image, a dword at a byte offset, little-endian.
  void SetConfig(uint32_t offset, uint32_t value);
  uint32_t Config(uint32_t offset) const;
  // Programs the BAR registers with sizing masks, as a host does before registration.
  void SetBarMasks(const std::array<uint32_t, HDV_PCI_BAR_COUNT>& masks);
  // An identity, a capability list (status bit and pointer) and an MSI capability at 0x40
  // (64-bit when wide), followed by a vendor capability at 0x50.
  void SetUpIdentityAndMsi(bool wide);

  // The named callback answers hr from now on (void callbacks ignore it).
  void FailCallback(const std::string& name, HRESULT hr);
  std::vector<std::string> Calls() const;
  std::vector<std::wstring> ConfigurationStrings() const;
  std::vector<InterceptedWrite> Writes() const;
  std::vector<uint32_t> ConfigWriteOffsets() const;

  // Run inside the callback of that name, with no simulator lock held.
  std::function<void()> on_start;
  std::function<void()> on_stop;
  std::function<void()> on_read;

 private:
  HRESULT Enter(const char* name);
  static FakeDevice& Of(void* context) { return *static_cast<FakeDevice*>(context); }

  static HRESULT HDV_CALLBACK Initialize(void* context);
  static void HDV_CALLBACK Teardown(void* context);
  static HRESULT HDV_CALLBACK SetConfiguration(void* context, uint32_t count, const wchar_t* const* values);
  static HRESULT HDV_CALLBACK GetDetails(void* context, HDV_PCI_PNP_ID* pnp_id, uint32_t count, uint32_t* probed);
  static HRESULT HDV_CALLBACK Start(void* context);
  static void HDV_CALLBACK Stop(void* context);
  static HRESULT HDV_CALLBACK ReadConfigSpace(void* context, uint32_t offset, uint32_t* value);
  static HRESULT HDV_CALLBACK WriteConfigSpace(void* context, uint32_t offset, uint32_t value);
  static HRESULT HDV_CALLBACK ReadIntercepted(void* context, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                              uint64_t length, uint8_t* value);
  static HRESULT HDV_CALLBACK WriteIntercepted(void* context, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                               uint64_t length, const uint8_t* value);

  mutable std::mutex mutex_;  // guards every member below
  std::array<uint8_t, 4096 + 4> config_{};
  std::vector<std::string> calls_;
  std::map<std::string, HRESULT> failures_;
  std::vector<std::wstring> strings_;
  std::vector<InterceptedWrite> writes_;
  std::vector<uint32_t> config_write_offsets_;
};

// The byte a fake intercepted read returns at a BAR offset.
constexpr uint8_t InterceptedByte(uint32_t bar, uint64_t offset) {
  return static_cast<uint8_t>(bar * 0x40 + offset);
}

}  // namespace hdvsim::testing
