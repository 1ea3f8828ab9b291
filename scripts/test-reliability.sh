#!/usr/bin/env bash
# Reliability run: the concurrency stress and life-cycle soak under ThreadSanitizer and under
# AddressSanitizer + UndefinedBehaviorSanitizer (with LeakSanitizer), the fault-injection tests
# under the latter, and each libFuzzer target for a bounded time (the NVMe device's also under
# ThreadSanitizer, since its worker and the guest's threads run at once). Prints the figures at the
# end.
#
#   scripts/test-reliability.sh
#
# Environment:
#   FUZZ_SECONDS                 seconds per fuzz target (default 30)
#   LIBOSTREL_STRESS_OPERATIONS  operations per stress thread (default 20000)
#   LIBOSTREL_STRESS_SECONDS     time after which every stress thread stops anyway (default 60)
#   LIBOSTREL_SOAK_CYCLES        create/register/map/delete cycles of the soak (default 10000)
#   LIBOSTREL_SKIP_SETUP=1       do not run scripts/setup.sh first (test-all.sh has run it)
#   LIBOSTREL_REUSE_PRESET_BUILDS=1
#                                use build/native-asan and build/native-tsan as the presets left
#                                them (test-all.sh has just built them) instead of folders of
#                                its own; only the targets needed are brought up to date
#
# Build folders: build-rel-asan, build-rel-tsan (GCC, from the native-asan / native-tsan presets),
# build-fuzz and build-fuzz-tsan (clang-14). Every stage runs even when an earlier one fails; the
# exit status is non-zero if any failed.
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

jobs="$(nproc)"
fuzz_seconds="${FUZZ_SECONDS:-30}"
export LIBOSTREL_STRESS_OPERATIONS="${LIBOSTREL_STRESS_OPERATIONS:-20000}"
export LIBOSTREL_STRESS_SECONDS="${LIBOSTREL_STRESS_SECONDS:-60}"
export LIBOSTREL_SOAK_CYCLES="${LIBOSTREL_SOAK_CYCLES:-10000}"

if [[ "${LIBOSTREL_SKIP_SETUP:-0}" != 1 ]]; then
  bash scripts/setup.sh || exit 1
fi

# A preset's own folder keeps the configuration that its leg gave it: no configure arguments.
if [[ "${LIBOSTREL_REUSE_PRESET_BUILDS:-0}" == 1 ]]; then
  asan_dir="$repo/build/native-asan"
  tsan_dir="$repo/build/native-tsan"
  asan_configure=()
  tsan_configure=()
else
  asan_dir="$repo/build-rel-asan"
  tsan_dir="$repo/build-rel-tsan"
  asan_configure=(--preset native-asan -DLIBOSTREL_BUILD_EXAMPLES=OFF -DLIBOSTREL_BUILD_DEVICES=OFF -DLIBOSTREL_BUILD_TOOLS=OFF)
  tsan_configure=(--preset native-tsan -DLIBOSTREL_BUILD_EXAMPLES=OFF -DLIBOSTREL_BUILD_DEVICES=OFF -DLIBOSTREL_BUILD_TOOLS=OFF)
fi
fuzz_dir="$repo/build-fuzz"
fuzz_tsan_dir="$repo/build-fuzz-tsan"

failures=()
figures=()

fail() { failures+=("$1"); echo "test-reliability: FAILED: $1" >&2; }

# configure_and_build <dir> <targets...> -- [cmake configure arguments...]
# Without configure arguments the folder is built as it is configured.
configure_and_build() {
  local dir="$1"; shift
  local targets=()
  while [[ "$1" != -- ]]; do targets+=("$1"); shift; done
  shift
  mkdir -p "$dir"
  if [[ $# -gt 0 ]]; then
    echo "==== configure $dir"
    cmake "$@" -B "$dir" >"$dir/configure.log" 2>&1 \
      || { cat "$dir/configure.log"; return 1; }
  fi
  echo "==== build $dir: ${targets[*]}"
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
}

# Runs the stress binary, keeping its output, and collects its figure lines.
run_stress() {
  local label="$1" log="$2"; shift 2
  echo "==== stress and soak under $label"
  if "$@" 2>&1 | tee "$log"; then
    :
  else
    fail "stress and soak under $label"
  fi
  local stress soak
  stress="$(sed -nE 's/^\[stress\] (threads=.*)$/\1/p' "$log" | tail -n 1)"
  soak="$(sed -nE 's/^\[soak\] (cycles=.*)$/\1/p' "$log" | tail -n 1)"
  figures+=("$label stress: ${stress:-no figures}")
  figures+=("$label soak: ${soak:-no figures}")
}

# run_fuzzer <label> <folder> <target> <corpus folders...> -- [runner...]
# Runs the folder's libostrel_fuzz_<target> for the fuzz time. New inputs go to a scratch corpus
# in the folder, the first one given to libFuzzer; the seeds in the repository stay as they are.
run_fuzzer() {
  local label="$1" dir="$2" target="$3"; shift 3
  local corpora=()
  while [[ "$1" != -- ]]; do corpora+=("$1"); shift; done
  shift
  local scratch="$dir/corpus-$target" log="$dir/fuzz-$target.log"
  mkdir -p "$scratch" "$dir/artifacts-$target"
  echo "==== fuzz $label for $fuzz_seconds s"
  if "$@" "$dir/bin/libostrel_fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts-$target/" "$scratch" "${corpora[@]}" >"$log" 2>&1; then
    local runs
    runs="$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)"
    figures+=("fuzz $label: ${runs:-?} executions in $fuzz_seconds s, corpus $(find "$scratch" -type f | wc -l) inputs")
  else
    tail -n 40 "$log"
    fail "fuzz $label (artifacts in $dir/artifacts-$target)"
  fi
}

# ---- AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer ----
if configure_and_build "$asan_dir" libostrel_stress_tests libostrel_tests -- "${asan_configure[@]}"; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_stress "ASan+UBSan" "$asan_dir/stress.log" "$asan_dir/bin/libostrel_stress_tests"
  echo "==== fault injection under ASan+UBSan"
  if "$asan_dir/bin/libostrel_tests" --gtest_filter='FaultInjection*' 2>&1 | tee "$asan_dir/fault-injection.log"; then
    figures+=("ASan+UBSan fault injection: $(grep -cE '^\[       OK \]' "$asan_dir/fault-injection.log") tests passed")
  else
    fail "fault injection under ASan+UBSan"
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
else
  fail "ASan+UBSan build"
fi

# ---- ThreadSanitizer ----
if configure_and_build "$tsan_dir" libostrel_stress_tests -- "${tsan_configure[@]}"; then
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  run_stress "TSan" "$tsan_dir/stress.log" bash "$repo/scripts/tsan-run.sh" "$tsan_dir/bin/libostrel_stress_tests"
  unset TSAN_OPTIONS
else
  fail "TSan build"
fi

# ---- libFuzzer targets ----
if CC=clang-14 CXX=clang++-14 configure_and_build "$fuzz_dir" libostrel_fuzz_guest libostrel_fuzz_host libostrel_fuzz_nvme libostrel_fuzz_vfio_user \
    libostrel_fuzz_hostile_guest libostrel_fuzz_nvme_device -- \
    -S "$repo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIBOSTREL_BUILD_FUZZERS=ON -DLIBOSTREL_BUILD_TESTS=OFF -DLIBOSTREL_BUILD_EXAMPLES=ON; then
  for target in guest host nvme vfio_user hostile_guest nvme_device; do
    run_fuzzer "$target" "$fuzz_dir" "$target" "$repo/fuzz/corpus/$target" --
  done
else
  fail "fuzz build"
fi

# ---- the NVMe device's fuzzer under ThreadSanitizer ----
# The whole tree is built with ThreadSanitizer; the inputs the run above kept are seeds too.
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"
if CC=clang-14 CXX=clang++-14 configure_and_build "$fuzz_tsan_dir" libostrel_fuzz_nvme_device -- \
    -S "$repo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIBOSTREL_BUILD_FUZZERS=ON -DLIBOSTREL_FUZZ_SANITIZER=thread \
    -DLIBOSTREL_BUILD_TESTS=OFF -DLIBOSTREL_BUILD_EXAMPLES=OFF -DLIBOSTREL_BUILD_TOOLS=OFF \
    "-DCMAKE_C_FLAGS=$tsan_flags" "-DCMAKE_CXX_FLAGS=$tsan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread; then
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  run_fuzzer "nvme_device under TSan" "$fuzz_tsan_dir" nvme_device "$repo/fuzz/corpus/nvme_device" \
    "$fuzz_dir/corpus-nvme_device" -- bash "$repo/scripts/tsan-run.sh"
  unset TSAN_OPTIONS
else
  fail "fuzz TSan build"
fi

echo
echo "==== reliability figures"
printf '%s\n' "${figures[@]}"
if [[ ${#failures[@]} -ne 0 ]]; then
  echo "test-reliability: ${#failures[@]} stage(s) failed: ${failures[*]}"
  exit 1
fi
echo "test-reliability: all stages passed"
