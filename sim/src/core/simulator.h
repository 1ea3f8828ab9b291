// The simulator's core: hosts, device instances and everything attached to them, behind one
// state mutex. The exported HDV entries and HdvSim* calls are thin frames over it.
//
// Locking: mutex_ guards hosts_, devices_, device_order_, interrupts_, refused_interrupts_,
// config_strings_ and address_space_. ram_, journal_ and faults_ lock themselves; none of the
// four locks is ever held while another is taken, and none is held while a device callback
// runs (teardown and reset wait for running callbacks on callbacks_ended_, releasing mutex_).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/device_record.h"
#include "hdvsim.h"
#include "journal/fault_table.h"
#include "journal/journal.h"
#include "memory/guest_ram.h"
#include "vm/guest_address_space.h"

namespace hdvsim {

class Simulator {
 public:
  static Simulator& Instance();

  GuestRam& ram() noexcept { return ram_; }
  Journal& journal() noexcept { return journal_; }
  FaultTable& faults() noexcept { return faults_; }

  // ---- State (simulator.cpp) ----
  void Reset();
  uint32_t HostCount() const;
  uint32_t DeviceCount() const;
  HDV_DEVICE DeviceAt(uint32_t index) const;
  HDV_DEVICE FindDevice(void* context) const;
  HRESULT GetDeviceInfo(HDV_DEVICE device, HdvSimDeviceInfo* info) const;

  // ---- Hosts and instances (simulator.cpp) ----
  HRESULT CreateHost(HCS_SYSTEM compute_system, uint32_t flags, HDV_HOST* host);
  HRESULT TeardownHost(HDV_HOST host);
  HRESULT CreateDevice(HDV_HOST host, uint32_t type, const GUID* class_id, const GUID* instance_id,
                       const void* table, void* context, HDV_DEVICE* device);

  // ---- Guest memory and interrupts (simulator_memory_interrupts.cpp) ----
  HRESULT ReadGuestMemory(HDV_DEVICE device, uint64_t gpa, uint32_t length, uint8_t* buffer);
  HRESULT WriteGuestMemory(HDV_DEVICE device, uint64_t gpa, uint32_t length, const uint8_t* buffer);
  HRESULT CreateAperture(HDV_DEVICE device, uint64_t gpa, uint32_t length, int write_protected, void** address);
  HRESULT DestroyAperture(HDV_DEVICE device, void* address);
  HRESULT DeliverInterrupt(HDV_DEVICE device, uint64_t address, uint32_t data);
  uint32_t InterruptCount() const;
  uint32_t RefusedInterruptCount() const;
  HRESULT InterruptAt(uint32_t index, InterruptRecord* record) const;
  HRESULT WaitForInterrupts(uint32_t count, uint32_t timeout_ms);
  void ClearInterrupts();

  // ---- An external guest (simulator_memory_interrupts.cpp) ----
  // Attaches guest (or detaches, with null) to a live device; the guest-memory and interrupt
  // entries of that device then reach it. A call already running keeps the guest it found.
  // ERROR_ALREADY_EXISTS if another guest is attached.
  HRESULT AttachExternalGuest(HDV_DEVICE device, std::shared_ptr<ExternalGuest> guest);

  // ---- Doorbells (simulator_doorbells.cpp) ----
  HRESULT RegisterDoorbell(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint64_t trigger_value,
                           uint64_t flags, os::NativeHandle event);
  HRESULT UnregisterDoorbell(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint64_t trigger_value,
                             uint64_t flags);
  uint32_t DoorbellCount(HDV_DEVICE device) const;

  // ---- Section-backed ranges (simulator_ranges.cpp) ----
  HRESULT CreateRange(HDV_DEVICE device, uint32_t bar, uint64_t offset_pages, uint64_t length_pages,
                      uint32_t flags, os::NativeHandle section, uint64_t section_offset_pages);
  HRESULT DestroyRange(HDV_DEVICE device, uint32_t bar, uint64_t offset_pages);
  uint32_t RangeCount(HDV_DEVICE device, uint32_t bar) const;
  bool RangeAt(HDV_DEVICE device, uint32_t bar, uint64_t offset_pages, uint64_t* length_pages,
               os::NativeHandle* section) const;
  uint32_t TotalRangeCount() const;
  // The writable ranges of a BAR as they are now, each with a fresh handle to its section that
  // the caller owns (a range destroyed afterwards leaves that handle valid). Read-only ranges are
  // left out: a mapping of their section would let the guest write them.
  struct MappableRange {
    uint64_t offset_pages;
    uint64_t length_pages;
    uint64_t section_offset_pages;
    os::SharedMemory section;
  };
  HRESULT MappableRanges(HDV_DEVICE device, uint32_t bar, std::vector<MappableRange>* ranges) const;

  // ---- Life cycle (simulator_lifecycle.cpp) ----
  HRESULT SetConfigurationStrings(uint32_t count, const wchar_t* const* values);
  HRESULT PowerOn(HDV_DEVICE device);
  HRESULT PowerOff(HDV_DEVICE device);
  HRESULT GetDetails(HDV_DEVICE device, HDV_PCI_PNP_ID* pnp_id, uint32_t count, uint32_t* probed_bars);
  // The BARs learned from the last valid GetDetails with 6 BARs; false if there was none.
  bool KnownBars(HDV_DEVICE device, ProbedBars* probed, BarLayouts* layouts) const;
  // Whether the guest's BAR register accesses reach the device instead of the emulated registers.
  HRESULT SetBarForwarding(HDV_DEVICE device, bool forward);

  // Where the guest driver found the device's MSI capability (offset 0: none).
  void NoteGuestMsiCapability(HDV_DEVICE device, uint32_t offset, bool is_64bit);
  // Where the guest driver found the MSI-X capability and its table (offset 0: none).
  void NoteGuestMsixCapability(HDV_DEVICE device, uint32_t offset, uint32_t table_bar, uint64_t table_offset,
                               uint32_t vectors);

  // ---- Guest accesses (simulator_guest_access.cpp) ----
  HRESULT ConfigRead(HDV_DEVICE device, uint32_t offset, uint32_t* value);
  HRESULT ConfigWrite(HDV_DEVICE device, uint32_t offset, uint32_t value);
  HRESULT BarRead(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length, void* data);
  HRESULT BarWrite(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length, const void* data);

  // ---- Guest address space (simulator.cpp) ----
  // A guest physical address for one of the device's BARs, aligned to its size, from windows
  // above guest RAM; 0 when the window is exhausted or the device is unknown.
  uint64_t PlaceBar(HDV_DEVICE device, const BarLayout& layout);
  // Hands back every address placed for the device's BARs.
  void ReleasePlacedBars(HDV_DEVICE device);

 private:
  Simulator() = default;

  // One device callback under way, made without mutex_. It is begun with mutex_ held while
  // the device is live, and host teardown and reset wait until their devices have none left on
  // other threads (one on the waiting thread itself, which called in from a callback, cannot
  // end first). Its end takes mutex_.
  class RunningCallback {
   public:
    RunningCallback(Simulator& simulator, HDV_DEVICE device, DeviceRecord& record);
    RunningCallback(const RunningCallback&) = delete;
    RunningCallback& operator=(const RunningCallback&) = delete;
    ~RunningCallback();
    const HDV_PCI_DEVICE_INTERFACE& table() const noexcept { return *table_; }
    void* context() const noexcept { return context_; }

   private:
    Simulator& simulator_;
    uintptr_t device_;
    const HDV_PCI_DEVICE_INTERFACE* table_;
    void* context_;
  };

  // With mutex_ held: the record of a live device, or the error to answer (kHandle for a null,
  // unknown or pre-reset handle; kNotReady once its host was torn down).
  HRESULT FindLive(HDV_DEVICE device, DeviceRecord** record) const;
  // With mutex_ held: the record of any device known since the last reset, or null.
  DeviceRecord* Find(HDV_DEVICE device) const;
  // Taking mutex_: FindLive's answer and, for a live device, a callback begun in *running.
  HRESULT BeginCallback(HDV_DEVICE device, std::optional<RunningCallback>* running);
  // Runs one device callback as a RunningCallback: FindLive's error for a device that is not
  // live, else what call(table, context) answers.
  template <typename Call>
  HRESULT CallDevice(HDV_DEVICE device, Call&& call) {
    std::optional<RunningCallback> running;
    if (HRESULT hr = BeginCallback(device, &running); hr < 0) return hr;
    return call(running->table(), running->context());
  }
  // With mutex_ held through lock: returns once no device that `affected` selects has a callback
  // running on another thread.
  template <typename Affected>
  void WaitForCallbacks(std::unique_lock<std::mutex>& lock, Affected affected);
  // Taking mutex_: FindLive's answer and, for a live device, the external guest attached to it.
  HRESULT LiveExternalGuest(HDV_DEVICE device, std::shared_ptr<ExternalGuest>* guest) const;
  void ReleaseAttachments(DeviceRecord& record);
  // With mutex_ held.
  void ReleasePlacedBars(DeviceRecord& record) noexcept;
  // Takes the probed BARs of a GetDetails with 6 BARs as the device's BAR sizes, resets its
  // emulated BAR registers and ends the ranges that no longer fit; a value that is no sizing
  // mask is refused (kInvalidArg) and nothing changes. Each finding is journalled as a line of
  // the control call `during`.
  HRESULT AdoptBars(HDV_DEVICE device, const ProbedBars& probed, const char* during);
  // With mutex_ held: ends the ranges that do not lie inside a memory BAR of the learned
  // layout, describing each in notes.
  static void EndRangesOutsideBars(DeviceRecord& record, std::vector<std::string>* notes);

  mutable std::mutex mutex_;
  std::condition_variable interrupt_signal_;
  std::condition_variable callbacks_ended_;
  std::unordered_map<uintptr_t, HostRecord> hosts_;
  std::unordered_map<uintptr_t, std::unique_ptr<DeviceRecord>> devices_;
  std::vector<uintptr_t> device_order_;
  std::vector<InterruptRecord> interrupts_;
  uint32_t refused_interrupts_ = 0;
  std::vector<std::wstring> config_strings_;
  GuestAddressSpace address_space_;

  GuestRam ram_;
  Journal journal_;
  FaultTable faults_;
};

inline Simulator& Sim() { return Simulator::Instance(); }

}  // namespace hdvsim
