#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: natively from build-bench, or with --wine
# the Windows build (mingw-w64) from build-bench-win under Wine.
#
#   scripts/bench.sh [--wine] [--json] [--nvme] [--jobs N] [BENCHMARK OPTIONS...]
#
# --nvme runs the NVMe example's program (nvme_bench: 4 KiB reads at queue depths 1 and 32 beside
# direct copies) instead of the library's.
# --json prints Google Benchmark's JSON (--benchmark_format=json). Other options go to the
# program unchanged, e.g. --benchmark_filter=Intercepted, --benchmark_repetitions=5
# --benchmark_report_aggregates_only=true (the figures in docs/benchmarks.md).
# --jobs N builds with N parallel jobs (default: nproc).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

wine=0
program=libostrel_bench
program_args=()
jobs="$(nproc)"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --wine) wine=1 ;;
    --json) program_args+=(--benchmark_format=json) ;;
    --nvme) program=nvme_bench ;;
    --jobs)
      [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "bench: --jobs takes a count of jobs" >&2; exit 2; }
      jobs="$2"
      shift ;;
    *) program_args+=("$1") ;;
  esac
  shift
done

configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DLIBOSTREL_BUILD_BENCHMARKS=ON -DLIBOSTREL_BUILD_EXAMPLES=OFF
           -DLIBOSTREL_BUILD_DEVICES=OFF -DLIBOSTREL_BUILD_TOOLS=OFF -DLIBOSTREL_BUILD_TESTS=OFF)
if [[ $wine -eq 1 ]]; then
  build=build-bench-win
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake")
else
  build=build-bench
fi

# Build output goes to stderr, so that --json leaves nothing but JSON on stdout.
{
  cmake -S . -B "$build" "${configure[@]}"
  cmake --build "$build" -j"$jobs" --target "$program"
} >&2

if [[ $wine -eq 1 ]]; then
  exec scripts/wine-run.sh --prefix "$build/wineprefix" --system-dll "$build/bin/vmdevicehost.dll" \
    "$build/bin/$program.exe" "${program_args[@]}"
fi
exec "$build/bin/$program" "${program_args[@]}"
