// HDV's guest-memory calls and interrupt delivery, and the guest's record of interrupts.
#include <chrono>
#include <cstring>

#include "core/hresults.h"
#include "core/simulator.h"
#include "pci/msi_check.h"
#include "pci/msix_check.h"
#include "pci/pci_config_layout.h"

namespace hdvsim {
namespace {

uint32_t GuestDword(const DeviceRecord& record, uint32_t offset) noexcept {
  uint32_t value = 0;
  std::memcpy(&value, &record.guest_written[offset], sizeof(value));
  return value;
}

// A device may interrupt only while started. For the simulated guest it must also master the
// bus by the guest's leave, and send a message of the guest's MSI programming; an external
// guest judges those itself.
HRESULT CheckInterruptAllowed(const DeviceRecord& record, uint64_t address, uint32_t data) noexcept {
  if (!record.started) return kNotReady;
  if (record.external_guest) return kOk;
  if ((GuestDword(record, pci::kCommandStatus) & pci::kCommandBusMaster) == 0) return kAccessDenied;
  // With MSI-X enabled the function sends MSI-X only, each message that of a table entry.
  if (const uint32_t msix = record.guest_msix.offset; msix != 0) {
    const auto control = static_cast<uint16_t>(GuestDword(record, msix) >> pci::kMsixControlShift);
    if ((control & pci::kMsixControlEnable) != 0) return CheckMsixMessage(record.guest_msix, control, address, data);
  }
  const uint32_t msi = record.guest_msi_offset;
  if (msi == 0) return kInvalidArg;
  GuestMsi programmed;
  programmed.control_dword = GuestDword(record, msi);
  programmed.address_low = GuestDword(record, msi + pci::kMsiAddressLow);
  programmed.is_64bit = record.guest_msi_64bit;
  if (programmed.is_64bit) programmed.address_high = GuestDword(record, msi + pci::kMsiAddressHigh);
  programmed.data_dword = GuestDword(record, msi + (programmed.is_64bit ? pci::kMsiData64 : pci::kMsiData32));
  return CheckMsiMessage(programmed, address, data);
}

}  // namespace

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
  const HRESULT live = LiveExternalGuest(device, &guest);
  if (guest) return guest->DestroyAperture(address);
  // A device cut off by its host's teardown may still give back what it holds.
  if (live == kHandle) return live;
  return ram_.DestroyAperture(reinterpret_cast<uintptr_t>(device), address);
}

HRESULT Simulator::DeliverInterrupt(HDV_DEVICE device, uint64_t address, uint32_t data) {
  std::shared_ptr<ExternalGuest> guest;
  {
    std::lock_guard lock(mutex_);
    DeviceRecord* record = nullptr;
    if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
    if (HRESULT hr = CheckInterruptAllowed(*record, address, data); Failed(hr)) {
      ++refused_interrupts_;
      return hr;
    }
    guest = record->external_guest;
  }
  // An external guest judges the interrupt by what its driver programmed, and signals it. Its
  // interrupts are not recorded: a real guest takes them for as long as it runs, and a record
  // nobody reads would grow by each one.
  if (guest) return guest->DeliverInterrupt(address, data);
  {
    std::lock_guard lock(mutex_);
    interrupts_.push_back(InterruptRecord{device, address, data});
  }
  interrupt_signal_.notify_all();
  return kOk;
}

uint32_t Simulator::RefusedInterruptCount() const {
  std::lock_guard lock(mutex_);
  return refused_interrupts_;
}

void Simulator::NoteGuestMsiCapability(HDV_DEVICE device, uint32_t offset, bool is_64bit) {
  std::lock_guard lock(mutex_);
  if (DeviceRecord* record = Find(device)) {
    record->guest_msi_offset = offset;
    record->guest_msi_64bit = is_64bit;
  }
}

void Simulator::NoteGuestMsixCapability(HDV_DEVICE device, uint32_t offset, uint32_t table_bar, uint64_t table_offset,
                                        uint32_t vectors) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = Find(device);
  if (record == nullptr) return;
  GuestMsix& msix = record->guest_msix;
  // A walk that finds the same table again keeps what the guest wrote there.
  if (msix.offset == offset && msix.table_bar == table_bar && msix.table_offset == table_offset &&
      msix.entries.size() == vectors) {
    return;
  }
  msix = GuestMsix{offset, table_bar, table_offset, std::vector<GuestMsixEntry>(offset == 0 ? 0 : vectors)};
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
  refused_interrupts_ = 0;
}

}  // namespace hdvsim
