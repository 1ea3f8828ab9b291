#!/usr/bin/env bash
# An out-of-tree device on the installed kit, in the simulator and in a real guest: installs the
# native build into a fresh prefix, builds tests/guest_tool against it with find_package, runs
# its simulator check (its ctest, no search path set), then its host and guest program with the
# installed libostrel-guest, in a guest that reboots once. Needs root, as the tool does.
#
#   tests/guest_tool/run.sh [--jobs N]
#
# The tool's work folder is build/real-guest/ (or $LIBOSTREL_REAL_GUEST_CACHE), shared with
# scripts/real-guest.sh so that the root and kernel are prepared once. Exit status: the tool's
# (0 pass, 1 fail, 3 cannot run), or 1 when the install or build fails.
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
jobs="$(nproc)"
if [[ $# -eq 2 && "$1" == --jobs && "$2" =~ ^[1-9][0-9]*$ ]]; then
  jobs="$2"
elif [[ $# -ne 0 ]]; then
  sed -n '7p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build_dir="$repo/build/native"
work="$repo/build/guest-tool"
cache="${LIBOSTREL_REAL_GUEST_CACHE:-$repo/build/real-guest}"

say() { echo "guest-tool: $*"; }
# Runs a step quietly into its log; on failure shows the log's end and fails.
step() {
  local what="$1" log="$work/$2.log"
  shift 2
  "$@" >"$log" 2>&1 || { tail -n 30 "$log"; say "FAILED: $what"; exit 1; }
}

rm -rf "$work"
mkdir -p "$work"
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  step "configuring $build_dir" configure cmake --preset native
fi
step "building the library and the simulator" build cmake --build "$build_dir" -j"$jobs" --target libostrel hdvsim
step "installing the library" install-library cmake --install "$build_dir" --prefix "$work/prefix" --component library
step "installing the simulator" install-simulator cmake --install "$build_dir" --prefix "$work/prefix" --component simulator
step "configuring tests/guest_tool against the prefix" configure-device \
  cmake -S "$repo/tests/guest_tool" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix"
step "building tests/guest_tool" build-device cmake --build "$work/build" -j"$jobs"
step "checking the device in the simulator (ctest)" simulator-check \
  env -u LD_LIBRARY_PATH ctest --test-dir "$work/build" --output-on-failure
say "the device passed its simulator check"

say "booting the scratch device (tests/guest_tool) with $work/prefix/bin/libostrel-guest"
"$work/prefix/bin/libostrel-guest" --work "$cache" \
  --host "$(printf '%q' "$work/build/scratch_host") {socket}" \
  --script "$repo/tests/guest_tool/guest.sh" --guest-file "$work/build/scratch_probe" --timeout 120 \
  --qemu-arg -action --qemu-arg reboot=reset
