#!/usr/bin/env bash
# Builds and tests every leg: native, native-asan, native-tsan, and windows (mingw-w64 + Wine).
#
#   scripts/test-all.sh [PRESET...] [real-guest]
#       default: all four presets, the Windows leg last, then the reliability run of
#       scripts/test-reliability.sh, then the real-guest leg (scripts/real-guest.sh: the sample
#       device and the NVMe controller under a real Linux kernel in QEMU, one test per scenario;
#       tests/guest_tool/run.sh: a kit device built against the installed tree, checked in the
#       simulator and booted with the installed libostrel-guest)
#
# Installs what is missing first (scripts/setup.sh). Every leg runs even when an earlier one
# fails; the script exits non-zero if any leg failed to configure, build or pass its tests.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

legs=()
run_real_guest=0
for leg in "$@"; do
  if [[ "$leg" == real-guest ]]; then run_real_guest=1; else legs+=("$leg"); fi
done
if [[ $# -eq 0 ]]; then
  legs=(native native-asan native-tsan windows)
  run_real_guest=1
fi
jobs="$(nproc)"

bash scripts/setup.sh

# A full run leaves about 7 GiB in build/ (the four legs, three Wine prefixes, the reliability
# builds, the guest's root). A disk that fills up fails every compile at once with "No space left
# on device", so the run says so up front when room is short.
free_kib="$(df -Pk "$repo" 2>/dev/null | awk 'NR == 2 { print $4 }')" || free_kib=""
if [[ $# -eq 0 && "$free_kib" =~ ^[0-9]+$ && $free_kib -lt $((10 * 1024 * 1024)) ]]; then
  echo "test-all: only $((free_kib / 1024)) MiB free beside $repo; a full run needs about 7 GiB" >&2
fi

# The Windows leg's tests leave a wine server per prefix behind for a while; none outlives the run.
stop_wine_servers() {
  local prefix
  for prefix in "$repo"/build/windows/wineprefix*/; do
    [[ -d "$prefix" ]] || continue
    bash scripts/wine-run.sh --prefix "$prefix" --stop-server || true
  done
}

# The vfio-user test of huge-page guest memory needs two free huge pages, which a new machine's
# pool (vm.nr_hugepages, 0 by default) does not have: as root the run makes a pool of 4 (8 MiB)
# and puts the old size back at the end. Elsewhere that test skips itself.
hugepages="/proc/sys/vm/nr_hugepages"
hugepages_before=""
if [[ $EUID -eq 0 && -w "$hugepages" ]]; then
  hugepages_before="$(cat "$hugepages")"
  if (( hugepages_before < 4 )); then echo 4 >"$hugepages" 2>/dev/null || hugepages_before=""; else hugepages_before=""; fi
fi
restore_hugepages() {
  [[ -z "$hugepages_before" ]] || echo "$hugepages_before" >"$hugepages" 2>/dev/null || true
}
trap 'stop_wine_servers; restore_hugepages' EXIT

summary=()
total_passed=0
total_failed=0
any_failure=0

run_leg() {
  local leg="$1" log="$repo/build/$1-ctest.log" started=$SECONDS runner=()
  [[ "$leg" == native-tsan ]] && runner=(bash scripts/tsan-run.sh)
  mkdir -p "$repo/build"
  echo "==== $leg: configure"
  if ! cmake --preset "$leg"; then
    summary+=("$leg: configure FAILED")
    return 1
  fi
  echo "==== $leg: build"
  if ! cmake --build --preset "$leg" -j"$jobs"; then
    summary+=("$leg: build FAILED ($((SECONDS - started)) s)")
    return 1
  fi
  echo "==== $leg: test"
  local status=0
  "${runner[@]}" ctest --preset "$leg" -j"$jobs" 2>&1 | tee "$log" || status=$?
  local counts failed=0 total=0
  counts="$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$log" | tail -n 1)"
  if [[ -n "$counts" ]]; then
    read -r failed total <<<"$counts"
  elif [[ $status -ne 0 ]]; then
    failed=1
  fi
  total_failed=$((total_failed + failed))
  total_passed=$((total_passed + total - failed))
  if [[ $status -ne 0 || $failed -ne 0 ]]; then
    summary+=("$leg: $((total - failed)) of $total tests passed, FAILED ($((SECONDS - started)) s)")
    return 1
  fi
  summary+=("$leg: all $total tests passed ($((SECONDS - started)) s)")
}

for leg in "${legs[@]}"; do
  run_leg "$leg" || any_failure=1
done

# The full-size stress, soak, fault-injection and fuzz runs, on the sanitizer legs just built.
if [[ $# -eq 0 ]]; then
  started=$SECONDS
  if LIBOSTREL_SKIP_SETUP=1 LIBOSTREL_REUSE_PRESET_BUILDS=1 bash scripts/test-reliability.sh; then
    summary+=("reliability: stress, soak, fault injection and fuzzing passed ($((SECONDS - started)) s)")
  else
    summary+=("reliability: FAILED ($((SECONDS - started)) s)")
    any_failure=1
  fi
fi

# A real Linux guest drives each device scenario (the sample device, then the NVMe controller with
# Linux's own nvme driver), then a device built out of the tree against the installed package
# boots with the installed libostrel-guest; where that cannot run, the test fails and says why.
if [[ $run_real_guest -eq 1 ]]; then
  mkdir -p "$repo/build"
  # NAME WHAT COMMAND...: one test of the leg, its transcript in build/real-guest-NAME.log.
  run_guest_test() {
    local name="$1" what="$2" started=$SECONDS status=0 reason
    shift 2
    local log="$repo/build/real-guest-$name.log"
    echo "==== real-guest: $name"
    "$@" 2>&1 | tee "$log" || status=$?
    if [[ $status -eq 0 ]]; then
      summary+=("real-guest: $what passed in a real Linux guest ($((SECONDS - started)) s)")
      total_passed=$((total_passed + 1))
    else
      reason="$(sed -nE 's/^[a-z-]+: (CANNOT RUN: .*)$/\1/p' "$log" | tail -n 1)"
      summary+=("real-guest: $what FAILED${reason:+, $reason} (see $log; $((SECONDS - started)) s)")
      total_failed=$((total_failed + 1))
      any_failure=1
    fi
  }
  for device in sample nvme; do
    run_guest_test "$device" "the $device scenario" bash scripts/real-guest.sh --device "$device" --jobs "$jobs"
  done
  run_guest_test installed-tool "an out-of-tree device with the installed libostrel-guest" \
    bash tests/guest_tool/run.sh --jobs "$jobs"
fi

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [[ $any_failure -ne 0 && $total_failed -eq 0 ]]; then
  # A leg that did not get as far as its tests still counts as a failure.
  total_failed=1
fi
echo "test-all: $total_passed passed, $total_failed failed"
exit "$any_failure"
