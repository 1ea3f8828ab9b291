#!/usr/bin/env bash
# A device on libostrel in a real Linux guest: the HDV simulator serves the device's instance to
# QEMU over vfio-user, Linux enumerates and drives it, and a guest program checks what it sees.
# Prints the guest's serial console and the host's lines as one transcript, then a verdict.
#
#   scripts/real-guest.sh [--device NAME] [--timeout SECONDS] [--inject-fault ENTRY] [--bench]
#                         [--vcpus N] [--jobs N]
#     --device NAME         the scenario tools/real_guest/scenarios/NAME.scenario (default: sample)
#     --timeout SECONDS     the whole VM run, after which it counts as failed (default: 300)
#     --inject-fault ENTRY  make the first call of that HDV entry fail (e.g. HdvReadGuestMemory),
#                           to see a failing run and its verdict
#     --bench               the scenario's benchmark (fio in the guest) instead of its timed lines;
#                           prints each run and the ratios of ours to QEMU's own device
#     --vcpus N             the guest's virtual CPUs (default: 1)
#     --jobs N              parallel jobs of the build (default: nproc)
#
# Builds the scenario's programs in build/native and boots the guest with
# tools/real_guest/libostrel-guest, whose work folder is build/real-guest/ (or
# $LIBOSTREL_REAL_GUEST_CACHE, which another tree may share; nothing goes into the repository):
# the tool keeps a Debian unstable root with QEMU and Debian 12's kernel, prepared once, in its
# libostrel-guest/ there. Needs root (debootstrap, chroot).
#
# A scenario file sets: scenario_description; scenario_host_device (the name real_guest_host
# knows); scenario_targets (CMake targets to build); scenario_guest_programs (binaries from
# build/native/bin copied to the guest's /bin); scenario_modules (kernel modules loaded in this
# order, by name, each after the modules it depends on); scenario_guest_script (shell commands
# the guest runs; their status is its verdict); optionally scenario_qemu_args (more QEMU options, e.g. a device of QEMU's own to
# compare with). A scenario with a benchmark also sets scenario_bench_script (run instead of
# scenario_guest_script under --bench, with Debian's fio in the guest's /bin) and
# scenario_bench_qemu_args (instead of scenario_qemu_args) and scenario_bench_debian_programs
# (Debian programs the benchmark runs, e.g. fio); it may name $bench_image, a file in RAM (tmpfs)
# of scenario_bench_image_bytes that the script makes for the run, or, with
# scenario_bench_disk_image_bytes, $bench_disk_image for QEMU and $bench_host_image for the
# device host, two files of that size in the work folder (a real filesystem, not tmpfs);
# scenario_bench_host_options are more options of the device host under --bench, and
# scenario_bench_modules more kernel modules for the guest. The benchmark's lines read
# "bench: SIDE JOB run N: IOPS IOPS, MIB MiB/s[, X interrupts per command]", which the summary
# averages per side and job (the sides ours, qemu and ceiling: the guest's null_blk, no device
# at all, against which it gives ours and QEMU's), or "bench: access SPACE OP: X ns per 4-byte
# access (best of R rounds of N accesses)", which it lists beside the guest's RAM (SPACE ram).
#
# Exit status: 0 every check held; 1 a check failed or the time ran out; 2 bad usage; 3 something
# needed could not be fetched or prepared (the line before says what).
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${LIBOSTREL_REAL_GUEST_CACHE:-$repo/build/real-guest}"
build_dir="$repo/build/native"
device=sample
time_limit=300
host_options=()
bench=0
vcpus=1
jobs="$(nproc)"

usage() { sed -n '6,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --device) [[ $# -ge 2 ]] || usage; device="$2"; shift 2 ;;
    --timeout) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; time_limit="$2"; shift 2 ;;
    --inject-fault) [[ $# -ge 2 ]] || usage; host_options+=(--inject-fault "$2"); shift 2 ;;
    --bench) bench=1; shift ;;
    --vcpus) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; vcpus="$2"; shift 2 ;;
    --jobs) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; jobs="$2"; shift 2 ;;
    *) usage ;;
  esac
done

say() { echo "real-guest: $*"; }
cannot_prepare() { say "CANNOT RUN: $*"; exit 3; }

scenario="$repo/tools/real_guest/scenarios/$device.scenario"
[[ -f "$scenario" ]] || { say "no scenario $scenario"; usage; }
scenario_modules=()
scenario_qemu_args=()
scenario_bench_script=
scenario_bench_qemu_args=()
scenario_bench_debian_programs=()
scenario_bench_image_bytes=0
scenario_bench_disk_image_bytes=0
scenario_bench_host_options=()
scenario_bench_modules=()
bench_image="/dev/shm/libostrel-real-guest-$$.img"  # /dev is bound into the root: the same path there
bench_disk_image="$cache/bench-qemu-$$.img"       # QEMU reaches it through a bind the tool makes
bench_host_image="$cache/bench-host-$$.img"
# shellcheck source=../tools/real_guest/scenarios/sample.scenario
source "$scenario"
if [[ $bench -eq 1 ]]; then
  [[ -n "$scenario_bench_script" ]] || { say "the $device scenario has no benchmark"; exit 2; }
  scenario_guest_script="$scenario_bench_script"
  scenario_qemu_args=("${scenario_bench_qemu_args[@]}")
  host_options+=("${scenario_bench_host_options[@]}")
  scenario_modules+=("${scenario_bench_modules[@]}")
fi

[[ "$(id -u)" -eq 0 ]] || cannot_prepare "this needs root (debootstrap and chroot); run it with sudo"

# ---- The programs ----
mkdir -p "$cache"
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake --preset native >"$cache/configure.log" 2>&1 || { tail -n 20 "$cache/configure.log"; say "FAILED: configure"; exit 1; }
fi
cmake --build "$build_dir" -j"$jobs" --target "${scenario_targets[@]}" >"$cache/build.log" 2>&1 \
  || { tail -n 30 "$cache/build.log"; say "FAILED: building ${scenario_targets[*]}"; exit 1; }

# ---- The run, through libostrel-guest ----
guest_script="$(mktemp)"
trap 'rm -f "$guest_script" "$bench_image" "$bench_disk_image" "$bench_host_image"' EXIT
printf '%s\n' "$scenario_guest_script" >"$guest_script"
# The host's time limit leaves the tool's to act first (it stops the host with SIGTERM).
host_command="$(printf '%q ' "$build_dir/bin/real_guest_host" --device "$scenario_host_device" \
  --timeout "$((time_limit + 60))" "${host_options[@]}" --socket){socket}"
tool_options=(--work "$cache" --host "$host_command" --script "$guest_script" --timeout "$time_limit" --vcpus "$vcpus")
for program in "${scenario_guest_programs[@]}"; do tool_options+=(--guest-file "$build_dir/bin/$program"); done
for module in "${scenario_modules[@]}"; do tool_options+=(--module "$module"); done
for argument in "${scenario_qemu_args[@]}"; do tool_options+=(--qemu-arg "$argument"); done
if [[ $bench -eq 1 ]]; then
  for program in "${scenario_bench_debian_programs[@]}"; do tool_options+=(--debian-program "$program"); done
  if [[ $scenario_bench_image_bytes -gt 0 ]]; then
    dd if=/dev/zero of="$bench_image" bs=1M count=$((scenario_bench_image_bytes >> 20)) status=none \
      || cannot_prepare "could not make $bench_image"
  fi
  if [[ $scenario_bench_disk_image_bytes -gt 0 ]]; then
    for image in "$bench_disk_image" "$bench_host_image"; do
      dd if=/dev/zero of="$image" bs=1M count=$((scenario_bench_disk_image_bytes >> 20)) conv=fsync status=none \
        || cannot_prepare "could not make $image"
    done
  fi
fi

say "running $scenario_description in a real Linux guest (QEMU, TCG; at most $time_limit s)"
transcript="$cache/transcript-$$.log"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
bash "$repo/tools/real_guest/libostrel-guest" "${tool_options[@]}" 2>&1 | tee "$transcript"
status=${PIPESTATUS[0]}
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

if [[ $bench -eq 1 && $status -ne 3 ]]; then
  if grep -q '^bench: access ' "$transcript"; then
    echo "==== benchmark: the guest's 4-byte accesses, $vcpus vCPU(s); the ratio is to the guest's own RAM"
    awk '
      $1 == "bench:" && $2 == "access" {
        op = $4; sub(":", "", op); ns[$3, op] = $5; if (!($3 in seen)) { seen[$3] = 1; spaces[++count] = $3 }
      }
      END {
        for (i = 1; i <= count; i++) for (o = 0; o < 2; o++) {
          op = o == 0 ? "load" : "store"
          ratio = ns["ram", op] > 0 ? ns[spaces[i], op] / ns["ram", op] : 0
          printf "%-22s %-5s %10.1f ns  %9.1f x RAM\n", spaces[i], op, ns[spaces[i], op], ratio
        }
      }' "$transcript"
  else
  echo "==== benchmark: means over the runs, $vcpus vCPU(s); the ratio is of the sums, ours ÷ QEMU's"
  awk '
    $1 == "bench:" && $4 == "run" {
      side = $2; job = $3; iops[side, job] += $6; mib[side, job] += $8; irq[side, job] += $10; runs[side, job]++
      if (!(job in order)) { order[job] = ++count; names[count] = job }
    }
    END {
      if (count == 0) { print "real-guest: no benchmark lines in the guest console"; exit 1 }
      for (i = 1; i <= count; i++) {
        job = names[i]
        if (iops["qemu", job] == 0 || mib["qemu", job] == 0) { printf "%s: no QEMU figures\n", job; continue }
        printf "%-18s ours %6d IOPS %7.1f MiB/s %.2f irq/cmd (%d runs) | QEMU %6d IOPS %7.1f MiB/s %.2f irq/cmd (%d runs) | ours/QEMU %.2f\n",
          job, iops["ours", job] / runs["ours", job], mib["ours", job] / runs["ours", job],
          irq["ours", job] / runs["ours", job], runs["ours", job], iops["qemu", job] / runs["qemu", job],
          mib["qemu", job] / runs["qemu", job], irq["qemu", job] / runs["qemu", job], runs["qemu", job],
          mib["ours", job] / mib["qemu", job]
        if (runs["ceiling", job] > 0 && mib["ceiling", job] > 0) {
          printf "%-18s ceiling (null_blk) %6d IOPS %7.1f MiB/s (%d runs) | ours/ceiling %.2f | QEMU/ceiling %.2f\n",
            job, iops["ceiling", job] / runs["ceiling", job], mib["ceiling", job] / runs["ceiling", job],
            runs["ceiling", job], (mib["ours", job] / runs["ours", job]) / (mib["ceiling", job] / runs["ceiling", job]),
            (mib["qemu", job] / runs["qemu", job]) / (mib["ceiling", job] / runs["ceiling", job])
        }
      }
    }' "$transcript" || { [[ $status -eq 0 ]] && status=1; }
  fi
  echo "this machine's load average: $load_before before the run, $load_after after"
fi
reason="$(sed -nE 's/^libostrel-guest: CANNOT RUN: (.*)$/\1/p' "$transcript" | tail -n 1)"
elapsed="$(sed -nE 's/^libostrel-guest: PASS: .*the VM ran ([0-9]+) s$/\1/p' "$transcript" | tail -n 1)"
rm -f "$transcript"
case "$status" in
  0) say "PASS: $scenario_description in a real Linux guest, $elapsed s" ;;
  3) cannot_prepare "$reason" ;;
  *) say "FAILED: $scenario_description (the lines above say why)"; exit 1 ;;
esac
