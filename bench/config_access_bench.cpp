// Guest configuration reads and writes through the callback table and the DWORD getter
// export, beside an uncontended lock of the same kind of mutex plus a 4-byte copy; alone and
// with 2, 4 and 8 threads on one shared device or on a device each.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "bench_process.h"
#include "config/pci_config_space.h"
#include "device/pci_device.h"

namespace libostrel::bench {

namespace {

constexpr int kMaxThreads = 8;
// Dwords the loops cycle over: past the header and away from the MSI capability's offset 0x40,
// whose guest write starts an examination of the capability.
constexpr uint32_t kConfigOffsets[4] = {0x100, 0x104, 0x108, 0x10C};

enum class Sharing { kOneDevice, kDevicePerThread };

// Which of the per-thread objects a benchmark thread uses: object 0 when sharing, its own
// otherwise.
int SlotFor(const benchmark::State& state, Sharing sharing) {
  return sharing == Sharing::kOneDevice ? 0 : state.thread_index() % kMaxThreads;
}

// Devices made once for the whole program and never registered: configuration access does
// not involve HDV.
LibOstrelPciDev* DeviceFor(const benchmark::State& state, Sharing sharing) {
  static const auto devices = [] {
    std::array<std::unique_ptr<ScopedDevice>, kMaxThreads> made;
    for (int i = 0; i < kMaxThreads; ++i) made[i] = std::make_unique<ScopedDevice>(1000 + i);
    return made;
  }();
  return devices[SlotFor(state, sharing)]->get();
}

// The baseline's image: the library's mutex type and image size, one per device.
struct PlainImage {
  std::recursive_mutex mutex;
  alignas(64) std::array<uint8_t, kConfigSpaceSize> bytes{};
};

PlainImage& PlainImageFor(const benchmark::State& state, Sharing sharing) {
  static const auto images = [] {
    std::array<std::unique_ptr<PlainImage>, kMaxThreads> made;
    for (auto& image : made) image = std::make_unique<PlainImage>();
    return made;
  }();
  return *images[SlotFor(state, sharing)];
}

// Runs the loop; on several threads the throughput of all of them is the figure.
template <class Access>
void Loop(benchmark::State& state, Access&& access) {
  uint64_t i = 0;
  for (auto _ : state) access(kConfigOffsets[i++ & 3]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

template <Sharing kSharing>
void BM_GuestConfigRead(benchmark::State& state) {
  void* volatile context = DeviceFor(state, kSharing);
  const HDV_PCI_DEVICE_INTERFACE* volatile table = PciDevice::callback_table();
  uint32_t value = 0;
  Loop(state, [&](uint32_t offset) {
    table->ReadConfigSpace(context, offset, &value);
    benchmark::DoNotOptimize(value);
  });
}

template <Sharing kSharing>
void BM_GuestConfigWrite(benchmark::State& state) {
  void* volatile context = DeviceFor(state, kSharing);
  const HDV_PCI_DEVICE_INTERFACE* volatile table = PciDevice::callback_table();
  uint32_t value = 0;
  Loop(state, [&](uint32_t offset) {
    benchmark::DoNotOptimize(++value);
    table->WriteConfigSpace(context, offset, value);
  });
}

template <Sharing kSharing>
void BM_GetConfigDWordExport(benchmark::State& state) {
  LibOstrelPciDev* const device = DeviceFor(state, kSharing);
  using GetDWord = LibOstrelStatus (*)(LibOstrelPciDev*, uint32_t, uint32_t*);
  GetDWord volatile entry = &LibOstrelPciDevGetConfigDWord;
  uint32_t value = 0;
  Loop(state, [&](uint32_t offset) {
    benchmark::DoNotOptimize(entry(device, offset, &value));
    benchmark::DoNotOptimize(value);
  });
}

template <Sharing kSharing>
void BM_MutexMemcpyBaseline(benchmark::State& state) {
  PlainImage& image = PlainImageFor(state, kSharing);
  uint32_t value = 0;
  Loop(state, [&](uint32_t offset) {
    std::lock_guard lock(image.mutex);
    std::memcpy(&value, image.bytes.data() + offset, sizeof value);
    benchmark::DoNotOptimize(value);
  });
}

void ThreadCounts(benchmark::internal::Benchmark* bench) { bench->Threads(2)->Threads(4)->Threads(8)->UseRealTime(); }

}  // namespace

constexpr Sharing kOne = Sharing::kOneDevice;
constexpr Sharing kEach = Sharing::kDevicePerThread;

BENCHMARK(BM_GuestConfigRead<kOne>)->Name("BM_GuestConfigRead/library");
BENCHMARK(BM_GuestConfigWrite<kOne>)->Name("BM_GuestConfigWrite/library");
BENCHMARK(BM_GetConfigDWordExport<kOne>)->Name("BM_GetConfigDWord/library_export");
BENCHMARK(BM_MutexMemcpyBaseline<kOne>)->Name("BM_ConfigAccess/baseline/recursive_mutex_memcpy4");

BENCHMARK(BM_GuestConfigRead<kOne>)->Name("BM_GuestConfigRead/library/one_device")->Apply(ThreadCounts);
BENCHMARK(BM_GuestConfigRead<kEach>)->Name("BM_GuestConfigRead/library/device_per_thread")->Apply(ThreadCounts);
BENCHMARK(BM_GuestConfigWrite<kOne>)->Name("BM_GuestConfigWrite/library/one_device")->Apply(ThreadCounts);
BENCHMARK(BM_GuestConfigWrite<kEach>)->Name("BM_GuestConfigWrite/library/device_per_thread")->Apply(ThreadCounts);
BENCHMARK(BM_GetConfigDWordExport<kOne>)->Name("BM_GetConfigDWord/library_export/one_device")->Apply(ThreadCounts);
BENCHMARK(BM_GetConfigDWordExport<kEach>)
    ->Name("BM_GetConfigDWord/library_export/device_per_thread")
    ->Apply(ThreadCounts);
BENCHMARK(BM_MutexMemcpyBaseline<kOne>)
    ->Name("BM_ConfigAccess/baseline/recursive_mutex_memcpy4/one_mutex")
    ->Apply(ThreadCounts);
BENCHMARK(BM_MutexMemcpyBaseline<kEach>)
    ->Name("BM_ConfigAccess/baseline/recursive_mutex_memcpy4/mutex_per_thread")
    ->Apply(ThreadCounts);

}  // namespace libostrel::bench
