// 4 KiB reads from the example NVMe controller in the simulator at queue depths 1 and 32, beside
// the same 4 KiB copies into guest memory done directly through the library (the limit: what
// the controller's data path costs without the queues, doorbells, worker and completions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "hdvsim.h"
#include "nvme_device.h"
#include "nvme_driver.h"
#include "sim_guest_bus.h"

namespace {

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x03, 0, 0, 0, 0, 0, 1}};
constexpr uint32_t kBlocksPerRead = 8;  // 4 KiB
constexpr uint32_t kMaxDepth = 32;
constexpr uint32_t kQueueEntries = 64;

// One controller, powered on and enabled with one I/O queue pair, for every benchmark.
struct Rig {
  Rig() {
    HdvSimReset();
    HdvSimSetGuestRamSize(64ull << 20);
    nvme::NvmeDevice::Options options;
    options.namespace_bytes = 64ull << 20;
    static int compute_system;
    auto created = nvme::NvmeDevice::Create(&compute_system, kInstanceId, options);
    if (!created.ok()) Fail("creating the device");
    device = std::move(created).value();
    instance = HdvSimFindDevice(device->device().handle());
    HdvSimEnumeration found{};
    if (HdvSimPowerOn(instance) != 0 || HdvSimEnumerate(instance, &found) != 0 ||
        HdvSimProgramMsi(instance, 0xFEE00000, 0x40) != 0) {
      Fail("powering on");
    }
    bus.emplace(instance);
    driver.emplace(*bus);
    if (!driver->Enable() || driver->CreateQueuePair(1, kQueueEntries, 1) != nvme::Status::kSuccess) Fail("enabling");
    buffers = driver->pages().Take(kMaxDepth);
  }
  ~Rig() {
    HdvSimPowerOff(instance);
    driver.reset();
    bus.reset();
    device.reset();
    LibOstrelDeleteDeviceHost();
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
  // Spins until the next completion is posted; its command ID tells the slot it freed.
  nvme::CompletionEntry Reap() {
    for (;;) {
      if (auto completion = driver->Reap(1)) {
        if (nvme::DecodeStatus(completion->status) != nvme::Status::kSuccess) Fail("a read");
        return *completion;
      }
    }
  }

  std::unique_ptr<nvme::NvmeDevice> device;
  HDV_DEVICE instance = nullptr;
  std::optional<nvme_test::SimGuestBus> bus;
  std::optional<nvme_test::NvmeDriver> driver;
  uint64_t buffers = 0;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_NvmeRead4KiB_QueueDepth1(benchmark::State& state) {
  Rig& rig = TheRig();
  uint64_t sequence = 0;
  for (auto _ : state) {
    rig.PlaceRead(0, sequence++);
    rig.driver->Ring(1);
    rig.Reap();
  }
}
BENCHMARK(BM_NvmeRead4KiB_QueueDepth1)->UseRealTime();

// 32 reads in flight; each completion is answered by the next read, rung at once. One queue
// completes in order, so a completion frees the buffer page of the oldest read, which the next
// read (sequence modulo the depth) takes.
void BM_NvmeRead4KiB_QueueDepth32(benchmark::State& state) {
  Rig& rig = TheRig();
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
BENCHMARK(BM_NvmeRead4KiB_QueueDepth32)->UseRealTime();

// The limit: the same 4 KiB from the namespace into guest memory, one library call each.
void BM_DirectCopy4KiB_IntoGuestMemory(benchmark::State& state) {
  Rig& rig = TheRig();
  const libostrel::kit::GuestMemory memory = rig.device->device().Memory();
  const uint8_t* namespace_bytes = rig.device->storage().bytes();
  uint64_t sequence = 0;
  for (auto _ : state) {
    const uint64_t offset = (sequence++ * kBlocksPerRead * 512) % (rig.device->storage().size() - nvme::kPageSize);
    const auto status = memory.Write(rig.buffers, std::span<const uint8_t>(namespace_bytes + offset, nvme::kPageSize));
    if (!status.ok()) Rig::Fail("a direct copy");
  }
}
BENCHMARK(BM_DirectCopy4KiB_IntoGuestMemory)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
