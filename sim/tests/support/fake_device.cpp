// The fake PCI function's callbacks.
#include "support/fake_device.h"

#include <cstring>

namespace hdvsim::testing {

const HDV_PCI_DEVICE_INTERFACE FakeDevice::kTable = {
    HdvPciDeviceInterfaceVersion1, &FakeDevice::Initialize, &FakeDevice::Teardown,
    &FakeDevice::SetConfiguration, &FakeDevice::GetDetails, &FakeDevice::Start,
    &FakeDevice::Stop,             &FakeDevice::ReadConfigSpace, &FakeDevice::WriteConfigSpace,
    &FakeDevice::ReadIntercepted,  &FakeDevice::WriteIntercepted};

void FakeDevice::SetConfig(uint32_t offset, uint32_t value) {
  std::lock_guard lock(mutex_);
  std::memcpy(&config_[offset], &value, 4);
}

uint32_t FakeDevice::Config(uint32_t offset) const {
  std::lock_guard lock(mutex_);
  uint32_t value = 0;
  std::memcpy(&value, &config_[offset], 4);
  return value;
}

void FakeDevice::SetBarMasks(const std::array<uint32_t, HDV_PCI_BAR_COUNT>& masks) {
  for (uint32_t i = 0; i < masks.size(); ++i) SetConfig(0x10 + 4 * i, masks[i]);
}

void FakeDevice::SetUpIdentityAndMsi(bool wide) {
  SetConfig(0x00, 0xBEEF1AB5);      // device 0xBEEF, vendor 0x1AB5
  SetConfig(0x04, 0x00100000);      // status: capability list
  SetConfig(0x08, 0x02000103);      // class 02, subclass 00, prog-if 01, revision 03
  SetConfig(0x0C, 0x00000000);      // header type 0
  SetConfig(0x2C, 0x77661AB5);      // subsystem 0x7766, subsystem vendor 0x1AB5
  SetConfig(0x34, 0x40);
  SetConfig(0x40, (wide ? 0x0080u : 0x0000u) << 16 | 0x50u << 8 | 0x05u);
  SetConfig(0x50, 0x00000009);      // vendor-specific, end of list
}

void FakeDevice::FailCallback(const std::string& name, HRESULT hr) {
  std::lock_guard lock(mutex_);
  failures_[name] = hr;
}

std::vector<std::string> FakeDevice::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::wstring> FakeDevice::ConfigurationStrings() const {
  std::lock_guard lock(mutex_);
  return strings_;
}

std::vector<InterceptedWrite> FakeDevice::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<uint32_t> FakeDevice::ConfigWriteOffsets() const {
  std::lock_guard lock(mutex_);
  return config_write_offsets_;
}

HRESULT FakeDevice::Enter(const char* name) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(name);
  auto it = failures_.find(name);
  return it == failures_.end() ? HDV_S_OK : it->second;
}

HRESULT HDV_CALLBACK FakeDevice::Initialize(void* context) { return Of(context).Enter("Initialize"); }

void HDV_CALLBACK FakeDevice::Teardown(void* context) { Of(context).Enter("Teardown"); }

HRESULT HDV_CALLBACK FakeDevice::SetConfiguration(void* context, uint32_t count, const wchar_t* const* values) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("SetConfiguration");
  std::lock_guard lock(device.mutex_);
  device.strings_.assign(values, values + count);
  return hr;
}

HRESULT HDV_CALLBACK FakeDevice::GetDetails(void* context, HDV_PCI_PNP_ID* pnp_id, uint32_t count,
                                            uint32_t* probed) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("GetDetails");
  if (hr < 0) return hr;
  if (count != HDV_PCI_BAR_COUNT || pnp_id == nullptr || probed == nullptr) return HDV_E_INVALIDARG;
  const uint32_t ids = device.Config(0x00), class_revision = device.Config(0x08), subsystem = device.Config(0x2C);
  *pnp_id = HDV_PCI_PNP_ID{static_cast<uint16_t>(ids),           static_cast<uint16_t>(ids >> 16),
                           static_cast<uint8_t>(class_revision), static_cast<uint8_t>(class_revision >> 8),
                           static_cast<uint8_t>(class_revision >> 16), static_cast<uint8_t>(class_revision >> 24),
                           static_cast<uint16_t>(subsystem),     static_cast<uint16_t>(subsystem >> 16)};
  for (uint32_t i = 0; i < count; ++i) probed[i] = device.Config(0x10 + 4 * i);
  return hr;
}

HRESULT HDV_CALLBACK FakeDevice::Start(void* context) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("Start");
  if (device.on_start) device.on_start();
  return hr;
}

void HDV_CALLBACK FakeDevice::Stop(void* context) {
  FakeDevice& device = Of(context);
  device.Enter("Stop");
  if (device.on_stop) device.on_stop();
}

HRESULT HDV_CALLBACK FakeDevice::ReadConfigSpace(void* context, uint32_t offset, uint32_t* value) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("ReadConfigSpace");
  if (hr < 0) return hr;
  *value = device.Config(offset);
  return hr;
}

HRESULT HDV_CALLBACK FakeDevice::WriteConfigSpace(void* context, uint32_t offset, uint32_t value) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("WriteConfigSpace");
  if (hr < 0) return hr;
  device.SetConfig(offset, value);
  std::lock_guard lock(device.mutex_);
  device.config_write_offsets_.push_back(offset);
  return hr;
}

HRESULT HDV_CALLBACK FakeDevice::ReadIntercepted(void* context, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                 uint64_t length, uint8_t* value) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("ReadInterceptedMemory");
  if (device.on_read) device.on_read();
  if (hr < 0) return hr;
  for (uint64_t i = 0; i < length; ++i) value[i] = InterceptedByte(static_cast<uint32_t>(bar), offset + i);
  return hr;
}

HRESULT HDV_CALLBACK FakeDevice::WriteIntercepted(void* context, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                  uint64_t length, const uint8_t* value) {
  FakeDevice& device = Of(context);
  const HRESULT hr = device.Enter("WriteInterceptedMemory");
  uint64_t written = 0;
  std::memcpy(&written, value, static_cast<size_t>(length));
  std::lock_guard lock(device.mutex_);
  device.writes_.push_back(InterceptedWrite{static_cast<uint32_t>(bar), offset, length, written});
  return hr;
}

}  // namespace hdvsim::testing
