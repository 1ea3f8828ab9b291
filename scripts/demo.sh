#!/usr/bin/env bash
# Main job: builds the sample device and its demo, and runs it against the HDV simulator, which
# plays the VM. Prints the transcript and ends with the demo's verdict; exits with its status.
#
#   scripts/demo.sh [--wine] [DEMO OPTIONS]
#
#   (no option)            the native leg: preset `native`, folder build/native
#   --wine                 the same demo built for Windows (preset `windows`, mingw-w64), run under Wine
#   --journal              the demo also prints every HDV call the simulator saw
#   --inject-fault ENTRY   the next call of that HDV entry fails (e.g. HdvReadGuestMemory): see how
#                          the device and the verdict report it
#   --bar-forwarding       the simulator passes the guest's BAR writes to the device instead of
#                          emulating the BAR registers (the reboot then needs the device's masks back)
#
# Installs the Debian packages it needs first when run as root (scripts/setup.sh).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

preset=native
demo_args=()
for argument in "$@"; do
  case "$argument" in
    --wine) preset=windows ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) demo_args+=("$argument") ;;  # the demo checks its own options
  esac
done

bash scripts/setup.sh

build_dir="build/$preset"
log="$build_dir-demo-build.log"
mkdir -p build
# The build's own output goes to a log, so the transcript is what the screen shows.
run_logged() {
  if ! "$@" >>"$log" 2>&1; then
    echo "demo.sh: '$*' failed; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
: >"$log"
echo "demo.sh: configuring and building the demo ($preset leg, $build_dir; log in $log)"
run_logged cmake --preset "$preset"
# Only the demo and what it links: the library, the sample device and the simulator.
run_logged cmake --build --preset "$preset" -j"$(nproc)" --target demo

echo "demo.sh: running the demo"
echo
if [[ "$preset" == windows ]]; then
  # The library loads vmdevicehost.dll from the system directory: wine-run.sh puts the simulator's
  # copy into the private prefix's system32 (booting the prefix on first use, which takes a while).
  exec bash scripts/wine-run.sh --prefix "$build_dir/wineprefix" --system-dll "$build_dir/bin/vmdevicehost.dll" \
    "$build_dir/bin/demo.exe" "${demo_args[@]}"
fi
exec "$build_dir/bin/demo" "${demo_args[@]}"
