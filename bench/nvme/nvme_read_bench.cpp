// 4 KiB reads from the example NVMe controller in the simulator at queue depths 1 and 32, beside
// the same 4 KiB copies into guest memory done directly through the library (the limit: what
// the controller's data path costs without the queues, doorbells, worker and completions); and
// over backends with an injected latency L (200 us, 2 ms), whose limit is QD / L: an
// asynchronous one, and a synchronous one served by the controller's pool of threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include <libostrel/nvme/memory_backend.h>

#include <map>
#include <vector>

#include "latency_backend.h"

#include "hdvsim.h"
#include "nvme_device.h"
#include "nvme_driver.h"
#include "sim_guest_bus.h"

namespace {

constexpr uint32_t kBlocksPerRead = 8;  // 4 KiB
constexpr uint32_t kMaxDepth = 32;
constexpr uint32_t kQueueEntries = 64;
constexpr uint64_t kDriverRamBytes = 16ull << 20;  // each driver's queues, lists and buffers

// The guest's side of the simulator with its RAM reached through a view, as a real guest reads
// and writes its own memory: the simulator's own guest RAM calls take the lock that the device's
// guest-memory calls take, and a guest spinning on its completion queue through them holds that
// lock against the device's every copy (each contended hand-over a futex sleep and wake-up).
class ViewedGuestBus final : public nvme_test::GuestBus {
 public:
  ViewedGuestBus(HDV_DEVICE instance, libostrel::kit::Aperture view, uint64_t view_base)
      : bus_(instance), view_(std::move(view)), view_base_(view_base) {}
  uint32_t Read32(uint64_t offset) override { return bus_.Read32(offset); }
  uint64_t Read64(uint64_t offset) override { return bus_.Read64(offset); }
  void Write32(uint64_t offset, uint32_t value) override { bus_.Write32(offset, value); }
  void Write64(uint64_t offset, uint64_t value) override { bus_.Write64(offset, value); }
  void RamRead(uint64_t address, void* out, uint32_t length) override {
    if (uint8_t* bytes = InView(address, length)) {
      std::memcpy(out, bytes, length);
    } else {
      bus_.RamRead(address, out, length);
    }
  }
  void RamWrite(uint64_t address, const void* in, uint32_t length) override {
    if (uint8_t* bytes = InView(address, length)) {
      std::memcpy(bytes, in, length);
    } else {
      bus_.RamWrite(address, in, length);
    }
  }
  uint64_t RamSize() const override { return bus_.RamSize(); }
  bool WaitUntil(const std::function<bool()>& done) override { return bus_.WaitUntil(done); }

 private:
  uint8_t* InView(uint64_t address, uint32_t length) const {
    const std::span<uint8_t> bytes = view_.bytes();
    if (address < view_base_ || address - view_base_ > bytes.size() || length > bytes.size() - (address - view_base_)) {
      return nullptr;
    }
    return bytes.data() + (address - view_base_);
  }

  nvme_test::SimGuestBus bus_;
  libostrel::kit::Aperture view_;
  uint64_t view_base_;
};

// How a rig's device and driver are set up: queue rings copied per entry (the device's default)
// or mapped as apertures; doorbells as registers, or in shadow pages with event indexes
// (Doorbell Buffer Config), as Linux's driver keeps them.
struct RigKind {
  bool map_queues;
  bool shadow_doorbells;
  uint8_t index() const { return static_cast<uint8_t>((map_queues ? 1 : 0) | (shadow_doorbells ? 2 : 0)); }
};

// The storage of a rig: the namespace in memory, or one with an injected latency.
struct StorageKind {
  enum { kMemory, kLatency, kSleeping } backend = kMemory;
  std::chrono::microseconds latency{0};
};

// A controller, powered on and enabled with one I/O queue pair; `index` picks its guest RAM.
struct Rig {
  Rig(RigKind kind, uint8_t index, StorageKind storage) {
    nvme::NvmeDevice::Options options;
    options.map_queues = kind.map_queues;
    static int compute_system;
    const LibOstrelGuid instance_id = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x03, 0, 0, 0, 0, 0, static_cast<uint8_t>(index + 1)}};
    constexpr uint64_t kBlocks = 64 << 11;
    auto created =
        storage.backend == StorageKind::kLatency
            ? nvme::NvmeDevice::Create(&compute_system, instance_id,
                                       std::make_unique<nvme_bench::LatencyBackend>(kBlocks, storage.latency), options)
        : storage.backend == StorageKind::kSleeping
            ? nvme::NvmeDevice::Create(&compute_system, instance_id,
                                       std::make_unique<nvme_bench::SleepingBackend>(kBlocks, storage.latency), options)
            : nvme::NvmeDevice::Create(&compute_system, instance_id, std::make_unique<nvme::MemoryBackend>(kBlocks),
                                       options);
    if (!created.ok()) Fail("creating the device");
    device = std::move(created).value();
    instance = HdvSimFindDevice(device->device().handle());
    HdvSimEnumeration found{};
    if (HdvSimPowerOn(instance) != 0 || HdvSimEnumerate(instance, &found) != 0 ||
        HdvSimProgramMsi(instance, 0xFEE00000, 0x40) != 0) {
      Fail("powering on");
    }
    // Each device's queues and buffers in a guest RAM region of its own.
    const uint64_t driver_ram = 0x100000 + index * kDriverRamBytes;
    auto view = device->device().Memory().Map(driver_ram, kDriverRamBytes);
    if (!view.ok()) Fail("mapping the guest's RAM");
    bus.emplace(instance, std::move(view).value(), driver_ram);
    driver.emplace(*bus, driver_ram);
    if (!driver->Enable() || (kind.shadow_doorbells && driver->ConfigureShadowDoorbells() != nvme::Status::kSuccess) ||
        driver->CreateQueuePair(1, kQueueEntries, 1) != nvme::Status::kSuccess) {
      Fail("enabling");
    }
    buffers = driver->pages().Take(kMaxDepth);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    driver.reset();
    bus.reset();  // its view goes before the VM's memory
    HdvSimPowerOff(instance);
    device.reset();
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "nvme benchmark: %s failed\n", what);
    std::exit(1);
  }

  // Places a 4 KiB read of slot's blocks into slot's buffer page.
  void PlaceRead(uint32_t slot, uint64_t sequence) {
    const uint64_t lba = (sequence * kBlocksPerRead) % (device->block_count() - kBlocksPerRead);
    driver->Place(1, driver->ReadWriteCommand(nvme::io::kRead, lba, kBlocksPerRead, buffers + slot * nvme::kPageSize));
  }
  // Spins until the next completion is posted; a device that never posts it ends the program.
  nvme::CompletionEntry Reap() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto completion = driver->Reap(1)) {
        if (nvme::DecodeStatus(completion->status) != nvme::Status::kSuccess) Fail("a read");
        return *completion;
      }
      if (std::chrono::steady_clock::now() > give_up) Fail("waiting for a completion");
    }
  }

  std::unique_ptr<nvme::NvmeDevice> device;
  HDV_DEVICE instance = nullptr;
  std::optional<ViewedGuestBus> bus;
  std::optional<nvme_test::NvmeDriver> driver;
  uint64_t buffers = 0;
};

// The devices share the simulated VM's 256 MiB of guest RAM: the memory rigs by RigKind::index(),
// then the latency rigs.
constexpr uint8_t kRigs = 10;
struct Rigs {
  Rigs() {
    HdvSimReset();
    HdvSimSetGuestRamSize(256ull << 20);
  }
  ~Rigs() {
    for (auto& rig : rigs) rig.reset();
    LibOstrelDeleteDeviceHost();
  }
  std::optional<Rig> rigs[kRigs];
};

// Ended by main before exit, not by a static destructor: exit destroys this thread's
// thread_local objects first, the simulator's record of the callbacks running on it among them,
// and a rig's power-off calls the device.
std::optional<Rigs>& AllRigs() {
  static std::optional<Rigs> rigs;
  return rigs;
}

Rig& TheRig(RigKind kind, uint8_t index, StorageKind storage = {}) {
  std::optional<Rigs>& rigs = AllRigs();
  if (!rigs) rigs.emplace();
  std::optional<Rig>& rig = rigs->rigs[index];
  if (!rig) rig.emplace(kind, index, storage);
  return *rig;
}
Rig& TheRig(RigKind kind) { return TheRig(kind, kind.index()); }

void ReadAtDepth1(benchmark::State& state, RigKind kind) {
  Rig& rig = TheRig(kind);
  uint64_t sequence = 0;
  for (auto _ : state) {
    rig.PlaceRead(0, sequence++);
    rig.driver->Ring(1);
    rig.Reap();
  }
}
void BM_NvmeRead4KiB_QueueDepth1(benchmark::State& state) { ReadAtDepth1(state, {false, false}); }
void BM_NvmeRead4KiB_QueueDepth1_MappedQueues(benchmark::State& state) { ReadAtDepth1(state, {true, false}); }
void BM_NvmeRead4KiB_QueueDepth1_ShadowDoorbells(benchmark::State& state) { ReadAtDepth1(state, {false, true}); }
void BM_NvmeRead4KiB_QueueDepth1_MappedQueues_ShadowDoorbells(benchmark::State& state) {
  ReadAtDepth1(state, {true, true});
}
BENCHMARK(BM_NvmeRead4KiB_QueueDepth1)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_QueueDepth1_MappedQueues)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_QueueDepth1_ShadowDoorbells)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_QueueDepth1_MappedQueues_ShadowDoorbells)->UseRealTime();

// 32 reads in flight; each completion is answered by the next read, rung at once. One queue
// completes in order, so a completion frees the buffer page of the oldest read, which the next
// read (sequence modulo the depth) takes.
void ReadAtDepth32(benchmark::State& state, RigKind kind) {
  Rig& rig = TheRig(kind);
  uint64_t sequence = 0;
  for (; sequence < kMaxDepth; ++sequence) rig.PlaceRead(static_cast<uint32_t>(sequence), sequence);
  rig.driver->Ring(1);
  for (auto _ : state) {
    rig.Reap();
    rig.PlaceRead(static_cast<uint32_t>(sequence % kMaxDepth), sequence);
    ++sequence;
    rig.driver->Ring(1);
  }
  for (uint32_t i = 0; i < kMaxDepth; ++i) rig.Reap();
}
void BM_NvmeRead4KiB_QueueDepth32(benchmark::State& state) { ReadAtDepth32(state, {false, false}); }
void BM_NvmeRead4KiB_QueueDepth32_MappedQueues(benchmark::State& state) { ReadAtDepth32(state, {true, false}); }
void BM_NvmeRead4KiB_QueueDepth32_ShadowDoorbells(benchmark::State& state) { ReadAtDepth32(state, {false, true}); }
void BM_NvmeRead4KiB_QueueDepth32_MappedQueues_ShadowDoorbells(benchmark::State& state) {
  ReadAtDepth32(state, {true, true});
}
BENCHMARK(BM_NvmeRead4KiB_QueueDepth32)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_QueueDepth32_MappedQueues)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_QueueDepth32_ShadowDoorbells)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_QueueDepth32_MappedQueues_ShadowDoorbells)->UseRealTime();

// The limit: the same 4 KiB from the namespace into guest memory, one library call each.
void BM_DirectCopy4KiB_IntoGuestMemory(benchmark::State& state) {
  Rig& rig = TheRig({false, false});
  const libostrel::kit::GuestMemory memory = rig.device->device().Memory();
  const uint8_t* namespace_bytes = rig.device->storage()->bytes();
  uint64_t sequence = 0;
  for (auto _ : state) {
    const uint64_t offset = (sequence++ * kBlocksPerRead * 512) % (rig.device->storage()->size_in_bytes() - nvme::kPageSize);
    const uint64_t buffer = rig.buffers + (sequence % kMaxDepth) * nvme::kPageSize;
    const auto status = memory.Write(buffer, std::span<const uint8_t>(namespace_bytes + offset, nvme::kPageSize));
    if (!status.ok()) Rig::Fail("a direct copy");
  }
}
BENCHMARK(BM_DirectCopy4KiB_IntoGuestMemory)->UseRealTime();

// Reads kept `depth` in flight over storage that takes `latency` per request; completions may
// come in any order, so each read's buffer page is found again by its command ID. Counters:
// iops, and of_limit, the iops over depth / latency (1.0: every request overlapped fully).
void ReadWithLatency(benchmark::State& state, uint8_t index, StorageKind storage, uint32_t depth) {
  Rig& rig = TheRig({false, false}, index, storage);
  std::map<uint16_t, uint32_t> slot_of;  // command ID -> buffer page
  uint64_t sequence = 0;
  const auto place = [&](uint32_t slot) {
    const uint64_t lba = (sequence++ * kBlocksPerRead) % (rig.device->block_count() - kBlocksPerRead);
    const uint16_t id = rig.driver->Place(
        1, rig.driver->ReadWriteCommand(nvme::io::kRead, lba, kBlocksPerRead, rig.buffers + slot * nvme::kPageSize));
    slot_of[id] = slot;
  };
  for (uint32_t slot = 0; slot < depth; ++slot) place(slot);
  rig.driver->Ring(1);
  const auto start = std::chrono::steady_clock::now();
  uint64_t reads = 0;
  for (auto _ : state) {
    const nvme::CompletionEntry completion = rig.Reap();
    const uint32_t slot = slot_of[completion.command_id];
    slot_of.erase(completion.command_id);
    place(slot);
    rig.driver->Ring(1);
    ++reads;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (uint32_t i = 0; i < depth; ++i) rig.Reap();
  const double iops = static_cast<double>(reads) / seconds;
  const double limit = depth * 1e6 / static_cast<double>(storage.latency.count());
  state.counters["iops"] = iops;
  state.counters["of_limit"] = iops / limit;
  state.counters["latency_us"] = depth * 1e6 / iops;  // the mean time a read took
}
constexpr StorageKind kLatency200us{StorageKind::kLatency, std::chrono::microseconds(200)};
constexpr StorageKind kLatency2ms{StorageKind::kLatency, std::chrono::microseconds(2000)};
constexpr StorageKind kSleeping2ms{StorageKind::kSleeping, std::chrono::microseconds(2000)};
void BM_NvmeRead4KiB_Latency200us_QueueDepth1(benchmark::State& state) { ReadWithLatency(state, 4, kLatency200us, 1); }
void BM_NvmeRead4KiB_Latency200us_QueueDepth32(benchmark::State& state) { ReadWithLatency(state, 5, kLatency200us, 32); }
void BM_NvmeRead4KiB_Latency2ms_QueueDepth1(benchmark::State& state) { ReadWithLatency(state, 6, kLatency2ms, 1); }
void BM_NvmeRead4KiB_Latency2ms_QueueDepth32(benchmark::State& state) { ReadWithLatency(state, 7, kLatency2ms, 32); }
void BM_NvmeRead4KiB_Latency2ms_Threaded_QueueDepth1(benchmark::State& state) {
  ReadWithLatency(state, 8, kSleeping2ms, 1);
}
void BM_NvmeRead4KiB_Latency2ms_Threaded_QueueDepth32(benchmark::State& state) {
  ReadWithLatency(state, 9, kSleeping2ms, 32);
}
BENCHMARK(BM_NvmeRead4KiB_Latency200us_QueueDepth1)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_Latency200us_QueueDepth32)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_Latency2ms_QueueDepth1)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_Latency2ms_QueueDepth32)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_Latency2ms_Threaded_QueueDepth1)->UseRealTime();
BENCHMARK(BM_NvmeRead4KiB_Latency2ms_Threaded_QueueDepth32)->UseRealTime();

}  // namespace

// The harness's own main (Google Benchmark's or the fallback's), then the rigs while this
// thread's simulator state still exists.
#define main RunTheBenchmarks
BENCHMARK_MAIN();
#undef main

int main(int argc, char** argv) {
  const int status = RunTheBenchmarks(argc, argv);
  AllRigs().reset();
  return status;
}
