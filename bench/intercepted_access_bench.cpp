// Intercepted BAR reads and writes through the library's callback table, beside a host's own
// HDV glue whose table entries call the same handlers directly.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_process.h"
#include "device/pci_device.h"
#include "hdv/hdv_abi.h"
#include "register_file_handlers.h"

namespace libostrel::bench {

namespace {

// ---- The raw glue: what a host that wrote its own HDV glue would hand to HDV ----

// The context such a host would give HDV: its own device with its register file.
struct RawGlueDevice {
  RegisterFile registers;
};

template <auto Handler>
HRESULT HDV_CALLBACK RawRead(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                             uint8_t* value) noexcept {
  auto* device = static_cast<RawGlueDevice*>(ctx);
  Handler(static_cast<LibOstrelPciDev*>(ctx), &device->registers, static_cast<uint8_t>(bar), offset, value,
          static_cast<uint32_t>(length));
  return HDV_S_OK;
}

template <auto Handler>
HRESULT HDV_CALLBACK RawWrite(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset, uint64_t length,
                              const uint8_t* value) noexcept {
  auto* device = static_cast<RawGlueDevice*>(ctx);
  Handler(static_cast<LibOstrelPciDev*>(ctx), &device->registers, static_cast<uint8_t>(bar), offset, value,
          static_cast<uint32_t>(length));
  return HDV_S_OK;
}

template <auto ReadHandler, auto WriteHandler>
constexpr HDV_PCI_DEVICE_INTERFACE kRawGlueTable = {
    HdvPciDeviceInterfaceVersion1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &RawRead<ReadHandler>, &RawWrite<WriteHandler>};

// ---- How HDV reaches a table ----

// HDV loads the table's address and the entry from memory at every access; the volatile
// pointer keeps the compiler from seeing through it and calling the entry directly.
struct HdvCaller {
  const HDV_PCI_DEVICE_INTERFACE* volatile table;
  void* volatile context;
};

enum class Handlers { kEmpty, kRegisterFile };

// Gives the library device its handlers, the way a host registers them, and passes the first
// write so that the loop measures the steady state.
bool PrepareLibraryDevice(LibOstrelPciDev* device, Handlers handlers, RegisterFile* registers) {
  const LibOstrelStatus status =
      handlers == Handlers::kEmpty
          ? LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, &EmptyWrite, &EmptyRead, registers)
          : LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, &RegisterFileWrite, &RegisterFileRead, registers);
  if (status != LibOstrelStatusSuccess) return false;
  uint32_t value = 0;
  PciDevice::callback_table()->WriteInterceptedMemory(device, HDV_PCI_BAR0, kScratchOffset, sizeof value,
                                                      reinterpret_cast<const uint8_t*>(&value));
  return true;
}

const HDV_PCI_DEVICE_INTERFACE* RawTable(Handlers handlers) {
  return handlers == Handlers::kEmpty ? &kRawGlueTable<&EmptyRead, &EmptyWrite>
                                      : &kRawGlueTable<&RegisterFileRead, &RegisterFileWrite>;
}

// The loops: a dword access cycling over the four registers, as a driver's polling would.
void ReadLoop(benchmark::State& state, const HdvCaller& caller) {
  uint32_t value = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    caller.table->ReadInterceptedMemory(caller.context, HDV_PCI_BAR0, kAccessOffsets[i++ & 3], sizeof value,
                                        reinterpret_cast<uint8_t*>(&value));
    benchmark::DoNotOptimize(value);
  }
}

void WriteLoop(benchmark::State& state, const HdvCaller& caller) {
  uint32_t value = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    value = static_cast<uint32_t>(i);
    benchmark::DoNotOptimize(value);
    caller.table->WriteInterceptedMemory(caller.context, HDV_PCI_BAR0, kAccessOffsets[i++ & 3], sizeof value,
                                         reinterpret_cast<const uint8_t*>(&value));
    benchmark::ClobberMemory();
  }
}

template <bool kWrite, Handlers kHandlers>
void BM_LibraryAccess(benchmark::State& state) {
  ResetProcessState();
  RegisterFile registers;
  ScopedDevice device;
  if (!device || !PrepareLibraryDevice(device.get(), kHandlers, &registers)) {
    state.SkipWithError("device set-up failed");
    return;
  }
  const HdvCaller caller{PciDevice::callback_table(), device.get()};
  kWrite ? WriteLoop(state, caller) : ReadLoop(state, caller);
  benchmark::DoNotOptimize(registers);
}

template <bool kWrite, Handlers kHandlers>
void BM_RawGlueAccess(benchmark::State& state) {
  RawGlueDevice device;
  const HdvCaller caller{RawTable(kHandlers), &device};
  kWrite ? WriteLoop(state, caller) : ReadLoop(state, caller);
  benchmark::DoNotOptimize(device.registers);
}

}  // namespace

BENCHMARK(BM_LibraryAccess<false, Handlers::kEmpty>)->Name("BM_InterceptedRead/library/empty");
BENCHMARK(BM_RawGlueAccess<false, Handlers::kEmpty>)->Name("BM_InterceptedRead/raw_glue/empty");
BENCHMARK(BM_LibraryAccess<false, Handlers::kRegisterFile>)->Name("BM_InterceptedRead/library/realistic");
BENCHMARK(BM_RawGlueAccess<false, Handlers::kRegisterFile>)->Name("BM_InterceptedRead/raw_glue/realistic");
BENCHMARK(BM_LibraryAccess<true, Handlers::kEmpty>)->Name("BM_InterceptedWrite/library/empty");
BENCHMARK(BM_RawGlueAccess<true, Handlers::kEmpty>)->Name("BM_InterceptedWrite/raw_glue/empty");
BENCHMARK(BM_LibraryAccess<true, Handlers::kRegisterFile>)->Name("BM_InterceptedWrite/library/realistic");
BENCHMARK(BM_RawGlueAccess<true, Handlers::kRegisterFile>)->Name("BM_InterceptedWrite/raw_glue/realistic");

}  // namespace libostrel::bench
