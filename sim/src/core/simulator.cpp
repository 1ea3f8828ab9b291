// The simulator's state, hosts and device instances, and guest address allocation.
#include "core/simulator.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/hresults.h"

namespace hdvsim {
namespace {

// Handles are tagged serial numbers, never addresses and never reused, even across resets,
// so a stale handle is recognised as unknown instead of reaching a recycled record.
constexpr uintptr_t kHostTag = 0x0000510000000000ull;
constexpr uintptr_t kDeviceTag = 0x00005D0000000000ull;
std::atomic<uintptr_t> g_next_serial{1};

uintptr_t NewHandle(uintptr_t tag) noexcept { return tag | (g_next_serial.fetch_add(1) << 4); }

// The devices whose callbacks this thread is inside, innermost last.
thread_local std::vector<uintptr_t> t_callbacks_on_this_thread;

uint32_t CallbacksOnThisThread(uintptr_t device) noexcept {
  return static_cast<uint32_t>(
      std::count(t_callbacks_on_this_thread.begin(), t_callbacks_on_this_thread.end(), device));
}

bool TableComplete(const HDV_PCI_DEVICE_INTERFACE& table) noexcept {
  return table.Initialize && table.Teardown && table.SetConfiguration && table.GetDetails && table.Start &&
         table.Stop && table.ReadConfigSpace && table.WriteConfigSpace && table.ReadInterceptedMemory &&
         table.WriteInterceptedMemory;
}

}  // namespace

Simulator& Simulator::Instance() {
  static Simulator simulator;
  return simulator;
}

// ---- State ----

Simulator::RunningCallback::RunningCallback(Simulator& simulator, HDV_DEVICE device, DeviceRecord& record)
    : simulator_(simulator),
      device_(reinterpret_cast<uintptr_t>(device)),
      table_(record.table),
      context_(record.context) {
  t_callbacks_on_this_thread.push_back(device_);
  ++record.running_callbacks;
}

Simulator::RunningCallback::~RunningCallback() {
  {
    std::lock_guard lock(simulator_.mutex_);
    // A reset from inside the callback has already dropped the record.
    if (DeviceRecord* record = simulator_.Find(reinterpret_cast<HDV_DEVICE>(device_))) --record->running_callbacks;
    auto it = std::find(t_callbacks_on_this_thread.rbegin(), t_callbacks_on_this_thread.rend(), device_);
    t_callbacks_on_this_thread.erase(std::next(it).base());
  }
  simulator_.callbacks_ended_.notify_all();
}

template <typename Affected>
void Simulator::WaitForCallbacks(std::unique_lock<std::mutex>& lock, Affected affected) {
  callbacks_ended_.wait(lock, [&] {
    for (const auto& [handle, record] : devices_) {
      if (affected(*record) && record->running_callbacks > CallbacksOnThisThread(handle)) return false;
    }
    return true;
  });
}

HRESULT Simulator::BeginCallback(HDV_DEVICE device, std::optional<RunningCallback>* running) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = nullptr;
  if (HRESULT hr = FindLive(device, &record); Failed(hr)) return hr;
  running->emplace(*this, device, *record);
  return kOk;
}

void Simulator::Reset() {
  {
    std::unique_lock lock(mutex_);
    // No callback starts from here on, and those under way end before their records go.
    for (auto& [handle, record] : devices_) record->functional = false;
    WaitForCallbacks(lock, [](const DeviceRecord&) { return true; });
    hosts_.clear();
    devices_.clear();
    device_order_.clear();
    interrupts_.clear();
    refused_interrupts_ = 0;
    config_strings_.clear();
    address_space_.Clear();
  }
  ram_.ReleaseApertures();
  ram_.Resize(GuestRam::kDefaultSize);
  journal_.Clear();
  faults_.Clear();
}

// A handle is never 0, so a null one finds nothing here either.
DeviceRecord* Simulator::Find(HDV_DEVICE device) const {
  auto it = devices_.find(reinterpret_cast<uintptr_t>(device));
  return it == devices_.end() ? nullptr : it->second.get();
}

HRESULT Simulator::FindLive(HDV_DEVICE device, DeviceRecord** record) const {
  DeviceRecord* found = Find(device);
  if (found == nullptr) return kHandle;
  if (!found->functional) return kNotReady;
  *record = found;
  return kOk;
}

uint32_t Simulator::HostCount() const {
  std::lock_guard lock(mutex_);
  uint32_t count = 0;
  for (const auto& [handle, host] : hosts_) count += host.live ? 1 : 0;
  return count;
}

uint32_t Simulator::DeviceCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(device_order_.size());
}

HDV_DEVICE Simulator::DeviceAt(uint32_t index) const {
  std::lock_guard lock(mutex_);
  return index < device_order_.size() ? reinterpret_cast<HDV_DEVICE>(device_order_[index]) : nullptr;
}

HDV_DEVICE Simulator::FindDevice(void* context) const {
  std::lock_guard lock(mutex_);
  for (auto it = device_order_.rbegin(); it != device_order_.rend(); ++it) {
    if (devices_.at(*it)->context == context) return reinterpret_cast<HDV_DEVICE>(*it);
  }
  return nullptr;
}

HRESULT Simulator::GetDeviceInfo(HDV_DEVICE device, HdvSimDeviceInfo* info) const {
  if (info == nullptr) return kPointer;
  std::lock_guard lock(mutex_);
  const DeviceRecord* record = Find(device);
  if (record == nullptr) return kHandle;
  info->host = reinterpret_cast<HDV_HOST>(record->host);
  info->context = record->context;
  info->table = record->table;
  info->class_id = record->class_id;
  info->instance_id = record->instance_id;
  info->functional = record->functional ? 1 : 0;
  info->started = record->started ? 1 : 0;
  return kOk;
}

// ---- Hosts and instances ----

HRESULT Simulator::CreateHost(HCS_SYSTEM compute_system, uint32_t flags, HDV_HOST* host) {
  if (host == nullptr) return kPointer;
  if (compute_system == nullptr) return kHandle;
  if (flags > HdvDeviceHostFlagInitializeComSecurity) return kInvalidArg;
  std::lock_guard lock(mutex_);
  for (const auto& [handle, record] : hosts_) {
    if (record.live && record.compute_system == compute_system) return kAlreadyExists;
  }
  const uintptr_t handle = NewHandle(kHostTag);
  hosts_.emplace(handle, HostRecord{compute_system, true});
  *host = reinterpret_cast<HDV_HOST>(handle);
  return kOk;
}

void Simulator::ReleaseAttachments(DeviceRecord& record) {
  for (auto& bar_ranges : record.ranges) bar_ranges.clear();
  record.doorbells.clear();
}

HRESULT Simulator::TeardownHost(HDV_HOST host) {
  std::unique_lock lock(mutex_);
  auto it = hosts_.find(reinterpret_cast<uintptr_t>(host));
  if (it == hosts_.end() || !it->second.live) return kHandle;
  it->second.live = false;
  // The devices' contexts may already be gone (the host process deletes devices without
  // telling HDV), so teardown makes no callback: it only cuts the instances off.
  for (auto& [handle, record] : devices_) {
    if (record->host != it->first) continue;
    record->functional = false;
    record->started = false;
    ReleaseAttachments(*record);
    ReleasePlacedBars(*record);
  }
  const uintptr_t torn_down = it->first;
  std::vector<uintptr_t> cut_off;
  for (const auto& [handle, record] : devices_) {
    if (record->host == torn_down) cut_off.push_back(handle);
  }
  WaitForCallbacks(lock, [torn_down](const DeviceRecord& record) { return record.host == torn_down; });
  lock.unlock();
  for (uintptr_t handle : cut_off) ram_.RevokeApertures(handle);
  return kOk;
}

HRESULT Simulator::CreateDevice(HDV_HOST host, uint32_t type, const GUID* class_id, const GUID* instance_id,
                                const void* table, void* context, HDV_DEVICE* device) {
  if (device == nullptr || class_id == nullptr || instance_id == nullptr || table == nullptr) return kPointer;
  if (type != HdvDeviceTypePCI) return kInvalidArg;
  const auto* callbacks = static_cast<const HDV_PCI_DEVICE_INTERFACE*>(table);
  uint32_t version = 0;  // copied, not loaded as the enum: a caller's table may hold any value
  std::memcpy(&version, &callbacks->Version, sizeof(version));
  if (version != HdvPciDeviceInterfaceVersion1 || !TableComplete(*callbacks)) return kInvalidArg;

  auto record = std::make_unique<DeviceRecord>();
  record->context = context;
  record->table = callbacks;
  std::memcpy(&record->class_id, class_id, sizeof(GUID));
  std::memcpy(&record->instance_id, instance_id, sizeof(GUID));

  std::lock_guard lock(mutex_);
  auto host_it = hosts_.find(reinterpret_cast<uintptr_t>(host));
  if (host_it == hosts_.end() || !host_it->second.live) return kHandle;
  for (const auto& [handle, other] : devices_) {
    if (other->host == host_it->first && std::memcmp(&other->instance_id, instance_id, sizeof(GUID)) == 0) {
      return kAlreadyExists;
    }
  }
  record->host = host_it->first;
  const uintptr_t handle = NewHandle(kDeviceTag);
  device_order_.reserve(device_order_.size() + 1);
  devices_.emplace(handle, std::move(record));
  device_order_.push_back(handle);
  *device = reinterpret_cast<HDV_DEVICE>(handle);
  return kOk;
}

// ---- Guest address space ----

uint64_t Simulator::PlaceBar(HDV_DEVICE device, const BarLayout& layout) {
  std::lock_guard lock(mutex_);
  DeviceRecord* record = Find(device);
  if (record == nullptr) return 0;
  const BarWindow window = layout.is_io ? BarWindow::kIo : (layout.is_64bit ? BarWindow::kMmio64 : BarWindow::kMmio32);
  record->placed_bars.reserve(record->placed_bars.size() + 1);
  const uint64_t address = address_space_.Allocate(window, layout.size);
  if (address != 0) record->placed_bars.push_back(DeviceRecord::PlacedBar{window, address});
  return address;
}

void Simulator::ReleasePlacedBars(DeviceRecord& record) noexcept {
  for (const DeviceRecord::PlacedBar& placed : record.placed_bars) {
    address_space_.Release(placed.window, placed.address);
  }
  record.placed_bars.clear();
}

void Simulator::ReleasePlacedBars(HDV_DEVICE device) {
  std::lock_guard lock(mutex_);
  if (DeviceRecord* record = Find(device)) ReleasePlacedBars(*record);
}

}  // namespace hdvsim
