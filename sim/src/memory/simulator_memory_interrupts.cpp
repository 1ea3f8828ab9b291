// HDV's guest-memory calls and interrupt delivery, and the guest's record of interrupts.
#include <chrono>

#include "core/hresults.h"
#include "core/simulator.h"

namespace hdvsim {

HRESULT Simulator::AttachExternalGuest(HDV_DEVICE device, std::shared_ptr<ExternalGuest> guest) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  // One real guest at a time: a second connection must not take over the first one's device.
  if (guest && record->external_guest) return kAlreadyExists;
  record->external_guest = std::move(guest);
  return kOk;
}

HRESULT Simulator::LiveExternalGuest(HDV_DEVICE device, std::shared_ptr<ExternalGuest>* guest) const {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  *guest = record->external_guest;
  return kOk;
}

HRESULT Simulator::ReadGuestMemory(HDV_DEVICE device, uint64_t gpa, uint32_t length, uint8_t* buffer) {
  std::shared_ptr<ExternalGuest> guest;
  if (HRESULT hr = LiveExternalGuest(device, &guest); Failed(hr)) return hr;
  if (guest) return guest->ReadMemory(gpa, length, buffer);
  return ram_.Read(gpa, length, buffer);
}

HRESULT Simulator::WriteGuestMemory(HDV_DEVICE device, uint64_t gpa, uint32_t length, const uint8_t* buffer) {
  std::shared_ptr<ExternalGuest> guest;
  if (HRESULT hr = LiveExternalGuest(device, &guest); Failed(hr)) return hr;
  if (guest) return guest->WriteMemory(gpa, length, buffer);
  return ram_.Write(gpa, length, buffer);
}

HRESULT Simulator::CreateAperture(HDV_DEVICE device, uint64_t gpa, uint32_t length, int write_protected,
                                  void** address) {
  std::shared_ptr<ExternalGuest> guest;
  if (HRESULT hr = LiveExternalGuest(device, &guest); Failed(hr)) return hr;
  if (guest) return guest->CreateAperture(gpa, length, write_protected != 0, address);
  return ram_.CreateAperture(reinterpret_cast<uintptr_t>(device), gpa, length, write_protected != 0, address);
}

HRESULT Simulator::DestroyAperture(HDV_DEVICE device, void* address) {
  std::shared_ptr<ExternalGuest> guest;
  if (HRESULT hr = LiveExternalGuest(device, &guest); Failed(hr)) return hr;
  if (guest) return guest->DestroyAperture(address);
  return ram_.DestroyAperture(reinterpret_cast<uintptr_t>(device), address);
}

HRESULT Simulator::DeliverInterrupt(HDV_DEVICE device, uint64_t address, uint32_t data) {
  std::shared_ptr<ExternalGuest> guest;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (record->stopped) return kNotReady;
    guest = record->external_guest;
  }
  // An external guest judges the interrupt by what its driver programmed, and signals it.
  if (guest) {
    if (HRESULT hr = guest->DeliverInterrupt(address, data); Failed(hr)) return hr;
  }
  {
    std::lock_guard lock(mutex_);
    interrupts_.push_back(InterruptRecord{device, address, data});
  }
  interrupt_signal_.notify_all();
  return kOk;
}

uint32_t Simulator::InterruptCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(interrupts_.size());
}

HRESULT Simulator::InterruptAt(uint32_t index, InterruptRecord* record) const {
  std::lock_guard lock(mutex_);
  if (index >= interrupts_.size()) return kInvalidArg;
  *record = interrupts_[index];
  return kOk;
}

HRESULT Simulator::WaitForInterrupts(uint32_t count, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const bool reached = interrupt_signal_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                                  [&] { return interrupts_.size() >= count; });
  return reached ? kOk : kTimeout;
}

void Simulator::ClearInterrupts() {
  std::lock_guard lock(mutex_);
  interrupts_.clear();
}

}  // namespace hdvsim
