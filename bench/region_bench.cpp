// Library-owned region create+destroy (64 KiB) on a registered device, beside the raw
// platform calls it makes, and beside those calls plus the two HDV range calls, which the
// simulator serves by mapping the section once more.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_process.h"
#include "device/pci_device.h"
#include "platform/platform.h"

namespace libostrel::bench {

namespace {

constexpr uint64_t kRegionSize = 64 * 1024;
constexpr uint64_t kRegionPages = kRegionSize >> HDV_PAGE_SHIFT;

// The region's memory is touched once per round, as a host writes its BAR contents; both
// legs pay the same page fault.
void TouchFirstPage(void* address) {
  *static_cast<volatile uint32_t*>(address) = 1;
}

void BM_RegionLibrary(benchmark::State& state) {
  ResetProcessState();
  ScopedDevice device;
  if (!device.Register()) {
    state.SkipWithError("registration failed");
    return;
  }
  for (auto _ : state) {
    void* address = nullptr;
    if (LibOstrelPciDevMMIOMemRegionCreate(device.get(), 0, kRegionSize, &address) != LibOstrelStatusSuccess) {
      state.SkipWithError("region creation failed");
      break;
    }
    TouchFirstPage(address);
    LibOstrelPciDevMMIOMemRegionDestroy(device.get(), 0);
  }
}

// Exactly the platform work of a library-owned region: section, whole view, unmap, close.
bool RawPlatformRound(platform::Section& section, platform::View& view) {
  uint32_t error = 0;
  section = platform::Section::CreatePagingFile(kRegionSize, &error);
  if (!section) return false;
  view = platform::View::MapWhole(section, &error);
  if (!view) return false;
  TouchFirstPage(view.address());
  return true;
}

void BM_RegionRawPlatform(benchmark::State& state) {
  for (auto _ : state) {
    platform::Section section;
    platform::View view;
    if (!RawPlatformRound(section, view)) {
      state.SkipWithError("section or view failed");
      break;
    }
    view.Unmap();
    section.Close();
  }
}

// The same, with HDV's range created on the section and ended, through the device's bound
// entry points: everything the library does except its own bookkeeping.
void BM_RegionRawPlatformAndHdv(benchmark::State& state) {
  ResetProcessState();
  ScopedDevice device;
  if (!device.Register()) {
    state.SkipWithError("registration failed");
    return;
  }
  const PciDevice& pci = *PciDevice::FromHandle(device.get());
  const HdvEntryPoints& hdv = pci.hdv();
  const HDV_DEVICE hdv_device = pci.hdv_device();
  for (auto _ : state) {
    platform::Section section;
    platform::View view;
    if (!RawPlatformRound(section, view) ||
        hdv.create_section_backed_mmio_range(hdv_device, HDV_PCI_BAR0, 0, kRegionPages, HdvMmioMappingFlagWriteable,
                                             section.handle(), 0) < 0) {
      state.SkipWithError("section, view or range failed");
      break;
    }
    view.Unmap();
    hdv.destroy_section_backed_mmio_range(hdv_device, HDV_PCI_BAR0, 0);
    section.Close();
  }
}

}  // namespace

BENCHMARK(BM_RegionLibrary)->Name("BM_RegionCreateDestroy/library/64KiB");
BENCHMARK(BM_RegionRawPlatform)->Name("BM_RegionCreateDestroy/raw_platform/64KiB");
BENCHMARK(BM_RegionRawPlatformAndHdv)->Name("BM_RegionCreateDestroy/raw_platform_and_hdv/64KiB");

}  // namespace libostrel::bench
