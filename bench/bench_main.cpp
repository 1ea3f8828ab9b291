// The benchmark program's entry: the harness's standard main, which reads the --benchmark_*
// options (among them --benchmark_format=json).
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
