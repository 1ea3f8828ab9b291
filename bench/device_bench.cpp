// Device creation and deletion, with and without registration, and what a device without
// regions costs in memory: its object size and the heap bytes of its creation.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_process.h"
#include "device/pci_device.h"
#include "heap_counter.h"

namespace libostrel::bench {

namespace {

// The simulator keeps every instance it was given until it is reset, and HDV refuses a second
// one with the same identifier: so each round registers a new identifier, and the simulator
// is reset, untimed, after this many rounds.
constexpr uint64_t kRoundsPerReset = 4096;

void BM_DeviceNewDelete(benchmark::State& state) {
  ResetProcessState();
  LibOstrelNewDeviceHost(kHcsSystem);  // made once; LibOstrelNewPciDev would make it otherwise
  const LibOstrelGuid instance_id = InstanceId(1);
  for (auto _ : state) {
    LibOstrelPciDev* device = nullptr;
    LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &instance_id);
    benchmark::DoNotOptimize(device);
    LibOstrelDeletePciDev(device);
  }
  ResetProcessState();
}

void BM_DeviceNewRegisterDelete(benchmark::State& state) {
  ResetProcessState();
  LibOstrelNewDeviceHost(kHcsSystem);
  LibOstrelRegisterDesc desc{};
  desc.size = sizeof desc;
  uint64_t serial = 0;
  for (auto _ : state) {
    if (++serial % kRoundsPerReset == 0) {
      state.PauseTiming();
      ResetProcessState();
      LibOstrelNewDeviceHost(kHcsSystem);
      state.ResumeTiming();
    }
    const LibOstrelGuid instance_id = InstanceId(serial);
    LibOstrelPciDev* device = nullptr;
    LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &instance_id);
    if (LibOstrelPciDevRegister(device, &desc, nullptr) != LibOstrelStatusSuccess) {
      LibOstrelDeletePciDev(device);
      state.SkipWithError("registration failed");
      break;
    }
    LibOstrelDeletePciDev(device);
  }
  ResetProcessState();
}

// Not a timing: one device made per round, and its sizes reported as counters.
void BM_DeviceMemory(benchmark::State& state) {
  ResetProcessState();
  LibOstrelNewDeviceHost(kHcsSystem);
  const LibOstrelGuid instance_id = InstanceId(2);
  uint64_t heap_bytes = 0;
  uint64_t heap_blocks = 0;
  for (auto _ : state) {
    LibOstrelPciDev* device = nullptr;
    {
      const HeapCount count;
      LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &instance_id);
      heap_bytes = count.bytes();
      heap_blocks = count.blocks();
    }
    LibOstrelDeletePciDev(device);
  }
  state.counters["sizeof_PciDevice"] = static_cast<double>(sizeof(PciDevice));
  state.counters["heap_bytes"] = static_cast<double>(heap_bytes);
  state.counters["heap_blocks"] = static_cast<double>(heap_blocks);
  ResetProcessState();
}

}  // namespace

BENCHMARK(BM_DeviceNewDelete)->Name("BM_DeviceLifetime/new_delete");
BENCHMARK(BM_DeviceNewRegisterDelete)->Name("BM_DeviceLifetime/new_register_delete");
BENCHMARK(BM_DeviceMemory)->Name("BM_DeviceMemory/unregistered_no_regions");

}  // namespace libostrel::bench
