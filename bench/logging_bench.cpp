// Log lines: one that the threshold drops, beside an export-shaped call that logs nothing,
// and one that reaches the callback, for the record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "bench_process.h"
#include "libostrel/libostrel.h"

// The baseline: shaped like LibOstrelGetVersion (argument check, two stores, a status) with
// no log line; a separate, non-inlined function with C linkage, as an export is.
extern "C" [[gnu::noinline]] LibOstrelStatus BenchEmptyExport(LibOstrelVersion* version) {
  if (version == nullptr) return LibOstrelStatusInvalidArgument;
  version->major = 1;
  version->minor = 0;
  return LibOstrelStatusSuccess;
}

namespace libostrel::bench {

namespace {

std::atomic<uint64_t> g_delivered_lines{0};

void CountingLogFn(uint32_t, const wchar_t* message) {
  benchmark::DoNotOptimize(message);
  g_delivered_lines.fetch_add(1, std::memory_order_relaxed);
}

using VersionCall = LibOstrelStatus (*)(LibOstrelVersion*);

// Called through a volatile pointer, as a host calls an export it bound at run time.
void CallLoop(benchmark::State& state, VersionCall call) {
  VersionCall volatile entry = call;
  LibOstrelVersion version{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(entry(&version));
    benchmark::ClobberMemory();
  }
}

void BM_DroppedLogLineLibrary(benchmark::State& state) {
  ResetProcessState();
  LibOstrelRegisterLogFn(&CountingLogFn);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);  // GetVersion's line is level 4: dropped
  g_delivered_lines = 0;
  CallLoop(state, &LibOstrelGetVersion);
  if (g_delivered_lines.load() != 0) state.SkipWithError("a line was delivered at threshold 3");
  ResetProcessState();
}

void BM_DroppedLogLineEmptyExport(benchmark::State& state) { CallLoop(state, &BenchEmptyExport); }

void BM_DeliveredLogLine(benchmark::State& state) {
  ResetProcessState();
  LibOstrelRegisterLogFn(&CountingLogFn);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelDebug);
  g_delivered_lines = 0;
  CallLoop(state, &LibOstrelGetVersion);
  if (g_delivered_lines.load() == 0) state.SkipWithError("no line was delivered at threshold 4");
  ResetProcessState();
}

}  // namespace

BENCHMARK(BM_DroppedLogLineLibrary)->Name("BM_DroppedLogLine/library/get_version");
BENCHMARK(BM_DroppedLogLineEmptyExport)->Name("BM_DroppedLogLine/empty_export");
BENCHMARK(BM_DeliveredLogLine)->Name("BM_DeliveredLogLine/library/get_version");

}  // namespace libostrel::bench
