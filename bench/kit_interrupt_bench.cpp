// One interrupt sent through the kit: MSI, as a function with MSI only sends it, beside MSI-X, as
// a function with both sends it once the guest enabled MSI-X (through its table, in the simulator).
#include <benchmark/benchmark.h>

#include <libostrel/kit/kit.h>

#include <cstdint>
#include <optional>

#include "bench_process.h"

namespace libostrel::bench {
namespace {

namespace kit = libostrel::kit;

// The simulator records every interrupt; the record is emptied, untimed, after this many.
constexpr uint64_t kSignalsPerClear = 1 << 16;
constexpr kit::Bar kBars[] = {kit::Bar::Memory32(0, 16384)};
constexpr kit::MsixLayout kLayout = {.vectors = 8, .table_bar = 0, .table_offset = 0x2000, .pba_bar = 0,
                                     .pba_offset = 0x3000};

// msix: a function with MSI and MSI-X, MSI-X enabled; otherwise one with MSI alone.
void SignalLoop(benchmark::State& state, bool msix) {
  ResetProcessState();
  {
    auto created = kit::Device::Create(kHcsSystem, kClassId, InstanceId(1));
    if (!created.ok()) {
      state.SkipWithError("no device");
      return;
    }
    kit::Device device = std::move(created).value();
    kit::Model model;
    kit::CapabilityChain chain;
    bool ready = device.Config().DeclareBars(kBars).ok() && chain.AddMsi(8).ok() &&
                 (!msix || chain.AddMsix(0x50, kLayout, kBars).ok()) && device.Config().Apply(chain).ok() &&
                 device.Register(model).ok();
    const HDV_DEVICE instance = HdvSimFindDevice(device.handle());
    HdvSimEnumeration found{};
    ready = ready && HdvSimPowerOn(instance) == 0 && HdvSimEnumerate(instance, &found) == 0 &&
            HdvSimProgramMsiVectors(instance, 0xFEE00000, 0x40, 8) == 0;
    for (uint32_t v = 0; msix && ready && v < 8; ++v) ready = HdvSimProgramMsix(instance, v, 0xFEE01000, 0x50 + v) == 0;
    const kit::Msi interrupts = device.Interrupts();
    ready = ready && interrupts.Signal(3).ok();
    if (!ready) state.SkipWithError("the device did not come up");
    uint64_t sent = 0;
    for (auto _ : state) {
      if (!ready) break;
      if (++sent % kSignalsPerClear == 0) {
        state.PauseTiming();
        HdvSimClearInterrupts();
        state.ResumeTiming();
      }
      benchmark::DoNotOptimize(interrupts.Signal(3));
    }
    if (ready && HdvSimRefusedInterruptCount() != 0) state.SkipWithError("the simulator refused a message");
    if (ready) (void)HdvSimPowerOff(instance);
  }
  ResetProcessState();
}

void BM_KitSignalMsi(benchmark::State& state) { SignalLoop(state, false); }
void BM_KitSignalMsix(benchmark::State& state) { SignalLoop(state, true); }

}  // namespace

BENCHMARK(BM_KitSignalMsi)->Name("BM_KitSignal/msi");
BENCHMARK(BM_KitSignalMsix)->Name("BM_KitSignal/msix");

}  // namespace libostrel::bench
