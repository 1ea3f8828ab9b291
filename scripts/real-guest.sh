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
# Prepared once and kept under build/real-guest/ (or $LIBOSTREL_REAL_GUEST_CACHE; nothing goes
# into the repository): a Debian
# unstable root with QEMU (the only suite whose QEMU has vfio-user-pci), Debian 12's kernel and
# its modules; the busybox initramfs is made for each run. Needs root (debootstrap, chroot).
#
# A scenario file sets: scenario_description; scenario_host_device (the name real_guest_host
# knows); scenario_targets (CMake targets to build); scenario_guest_programs (binaries from
# build/native/bin copied to the guest's /bin); scenario_modules (kernel modules loaded in this
# order, by name); scenario_guest_script (shell commands /init runs; their status is the guest's
# verdict); optionally scenario_qemu_args (more QEMU options, e.g. a device of QEMU's own to
# compare with). A scenario with a benchmark also sets scenario_bench_script (run instead of
# scenario_guest_script under --bench, with fio on the guest's PATH) and scenario_bench_qemu_args
# (instead of scenario_qemu_args); it may name $bench_image, a file in RAM (tmpfs) of
# scenario_bench_image_bytes that the script makes for the run. The benchmark's lines read
# "bench: SIDE JOB run N: IOPS IOPS, MIB MiB/s"; the summary sums them per side and job.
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
    --timeout) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ ]] || usage; time_limit="$2"; shift 2 ;;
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
scenario_bench_image_bytes=0
bench_image="/dev/shm/libostrel-real-guest-$$.img"  # /dev is bound into the root: the same path there
# shellcheck source=../tools/real_guest/scenarios/sample.scenario
source "$scenario"
if [[ $bench -eq 1 ]]; then
  [[ -n "$scenario_bench_script" ]] || { say "the $device scenario has no benchmark"; exit 2; }
  scenario_guest_script="$scenario_bench_script"
  scenario_qemu_args=("${scenario_bench_qemu_args[@]}")
fi

[[ "$(id -u)" -eq 0 ]] || cannot_prepare "this needs root (debootstrap and chroot); run it with sudo"

# ---- Host tools ----
host_packages=(debootstrap busybox-static cpio gzip util-linux)
missing=()
for package in "${host_packages[@]}"; do
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" == installed ]] || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -q && apt-get install -y -q "${missing[@]}"; } >"$cache.apt.log" 2>&1 \
    || { tail -n 5 "$cache.apt.log"; cannot_prepare "could not fetch ${missing[*]} from the Debian package registry"; }
fi

# The registry this machine's apt uses, so the guest's root comes from the same place.
mirror="${LIBOSTREL_REAL_GUEST_MIRROR:-}"
if [[ -z "$mirror" ]]; then
  mirror="$(sed -nE 's/^URIs: *([^ ]+).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)"
  [[ -n "$mirror" ]] || mirror="$(sed -nE 's/^deb +(\[[^]]*\] +)?([^ ]+) .*/\2/p' /etc/apt/sources.list 2>/dev/null \
    | grep -v security | head -n 1)"
fi
[[ -n "$mirror" ]] || cannot_prepare "no Debian mirror found in /etc/apt (set LIBOSTREL_REAL_GUEST_MIRROR)"

mkdir -p "$cache"
root="$cache/root"

# Runs a command in the root with /proc and /dev, in a mount namespace of its own, so the mounts
# go away with it whatever happens.
in_root() {
  unshare --mount --propagation private -- sh -c '
    root="$1"; shift
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" && exec chroot "$root" "$@"' sh "$root" "$@"
}

# ---- The unstable root with QEMU ----
if [[ ! -f "$root/.ready" ]]; then
  say "preparing a Debian unstable root with QEMU in $root (once; about a minute)"
  rm -rf "$root" "$root.partial"
  debootstrap --variant=minbase sid "$root.partial" "$mirror" >"$cache/debootstrap.log" 2>&1 \
    || { tail -n 5 "$cache/debootstrap.log"; cannot_prepare "could not fetch Debian's unstable suite (debootstrap) from $mirror"; }
  mv "$root.partial" "$root"
  # The registry's copy of the unstable suite may carry a Release file past its Valid-Until date.
  if ! in_root sh -c 'apt-get -q -o Acquire::Check-Valid-Until=false update &&
        DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Acquire::Check-Valid-Until=false \
          install --no-install-recommends qemu-system-x86' >"$cache/qemu-install.log" 2>&1; then
    tail -n 5 "$cache/qemu-install.log"
    rm -rf "$root"
    cannot_prepare "could not fetch qemu-system-x86 from Debian's unstable suite"
  fi
  touch "$root/.ready"
fi
# fio for the benchmark, from the same suite; the guest gets it with its shared libraries.
if [[ $bench -eq 1 && ! -x "$root/usr/bin/fio" ]]; then
  say "installing fio in $root (once)"
  in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Acquire::Check-Valid-Until=false \
      install --no-install-recommends fio' >"$cache/fio-install.log" 2>&1 \
    || { tail -n 5 "$cache/fio-install.log"; cannot_prepare "could not fetch fio from Debian's unstable suite"; }
fi
in_root qemu-system-x86_64 -device help 2>/dev/null | grep -q '"vfio-user-pci"' \
  || cannot_prepare "the QEMU in $root has no vfio-user-pci device (remove $root to prepare it again)"

# ---- Debian 12's kernel ----
kernel_dir="$cache/kernel"
if [[ ! -f "$kernel_dir/.ready" ]]; then
  say "fetching Debian 12's kernel into $kernel_dir (once)"
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir"
  image="$(apt-cache depends linux-image-amd64 2>/dev/null | sed -nE 's/^ *Depends: (linux-image-[0-9].*-amd64)$/\1/p' | head -n 1)"
  [[ -n "$image" ]] || cannot_prepare "apt knows no linux-image-amd64 (is this Debian 12 with its package lists?)"
  ( cd "$kernel_dir" && apt-get download "$image" ) >"$cache/kernel.log" 2>&1 \
    || { tail -n 5 "$cache/kernel.log"; cannot_prepare "could not fetch $image from the Debian package registry"; }
  dpkg-deb -x "$kernel_dir"/"$image"_*.deb "$kernel_dir/package" || cannot_prepare "could not unpack $image"
  cp "$kernel_dir"/package/boot/vmlinuz-* "$kernel_dir/vmlinuz"
  rm -f "$kernel_dir"/*.deb
  touch "$kernel_dir/.ready"
fi

# ---- The programs ----
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake --preset native >"$cache/configure.log" 2>&1 || { tail -n 20 "$cache/configure.log"; say "FAILED: configure"; exit 1; }
fi
cmake --build "$build_dir" -j"$jobs" --target "${scenario_targets[@]}" >"$cache/build.log" 2>&1 \
  || { tail -n 30 "$cache/build.log"; say "FAILED: building ${scenario_targets[*]}"; exit 1; }

# ---- The initramfs: busybox, the guest programs, the modules, and /init ----
run="$root/rg-run"  # seen inside the root as /rg-run
rm -rf "$run"
mkdir -p "$run/initramfs"/{bin,dev,proc,sys,modules}
initramfs="$run/initramfs"
cp /bin/busybox "$initramfs/bin/busybox"
for program in "${scenario_guest_programs[@]}"; do
  cp "$build_dir/bin/$program" "$initramfs/bin/" || { say "FAILED: no $build_dir/bin/$program"; exit 1; }
done
if [[ $bench -eq 1 ]]; then
  # fio and every library it loads, resolved inside the root (its links may be absolute there),
  # where the root's loader looks for them.
  mkdir -p "$initramfs/lib64" "$initramfs/lib/x86_64-linux-gnu"
  cp "$root/usr/bin/fio" "$initramfs/bin/fio"
  while read -r library; do
    resolved="$(chroot "$root" readlink -f "$library")"
    case "$library" in
      */ld-linux*) cp "$root$resolved" "$initramfs/lib64/${library##*/}" ;;
      *) cp "$root$resolved" "$initramfs/lib/x86_64-linux-gnu/${library##*/}" ;;
    esac
  done < <(in_root ldd /usr/bin/fio | sed -nE 's/^\s*(\S+ => )?(\/\S+) \(0x.*$/\2/p')
  [[ -f "$initramfs/lib64/ld-linux-x86-64.so.2" ]] || cannot_prepare "could not gather fio's libraries from $root"
  if [[ $scenario_bench_image_bytes -gt 0 ]]; then
    dd if=/dev/zero of="$bench_image" bs=1M count=$((scenario_bench_image_bytes >> 20)) status=none \
      || cannot_prepare "could not make $bench_image"
    trap 'rm -f "$bench_image"' EXIT
  fi
fi
module_tree="$kernel_dir/package/lib/modules"
: >"$initramfs/modules/order"
for module in "${scenario_modules[@]}"; do
  # Module names treat - and _ alike.
  pattern="$(echo "$module" | sed 's/[-_]/[-_]/g')"
  file="$(find "$module_tree" -regex ".*/$pattern\.ko\(\.xz\)?" | head -n 1)"
  [[ -n "$file" ]] || cannot_prepare "Debian 12's kernel has no module $module"
  case "$file" in
    *.xz) xz -dc "$file" >"$initramfs/modules/$module.ko" ;;
    *) cp "$file" "$initramfs/modules/$module.ko" ;;
  esac
  echo "$module" >>"$initramfs/modules/order"
done
cat >"$initramfs/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "guest: Linux \$(uname -r) is up after \$(cut -d' ' -f1 /proc/uptime) s"
for module in \$(cat /modules/order); do
  insmod /modules/\$module.ko || echo "guest: loading \$module failed"
done
( $scenario_guest_script )
echo "REAL-GUEST-STATUS: \$?"
poweroff -f
INIT
chmod +x "$initramfs/init"
( cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1 ) >"$run/initrd.gz"
cp "$kernel_dir/vmlinuz" "$run/vmlinuz"

# ---- The run ----
say "running $scenario_description in a real Linux guest (QEMU, TCG; at most $time_limit s)"
host_log="$run/host.log"
serial_log="$run/serial.log"
"$build_dir/bin/real_guest_host" --device "$scenario_host_device" --socket "$run/device.sock" \
  --timeout "$time_limit" "${host_options[@]}" >"$host_log" 2>&1 &
host_pid=$!
# QEMU connects once, when it creates the device: the socket must already listen.
for _ in $(seq 1 100); do
  grep -q '^host: listening on' "$host_log" && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^host: listening on' "$host_log"; then
  cat "$host_log"
  kill "$host_pid" 2>/dev/null
  say "FAILED: the device host did not start listening"
  exit 1
fi

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started=$SECONDS
timeout -k 10 "$time_limit" unshare --mount --propagation private -- sh -c '
  root="$1"; shift
  mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" && exec chroot "$root" "$@"' sh "$root" \
  qemu-system-x86_64 -accel tcg -smp "$vcpus" -m 512 -display none -monitor none -serial stdio -no-reboot \
    -kernel /rg-run/vmlinuz -initrd /rg-run/initrd.gz -append "console=ttyS0 panic=-1 quiet" \
    -object memory-backend-memfd,id=mem,size=512M,share=on -machine q35,memory-backend=mem \
    -device '{"driver":"vfio-user-pci","socket":{"type":"unix","path":"/rg-run/device.sock"},"addr":"0x5","rombar":0}' \
    "${scenario_qemu_args[@]}" \
    </dev/null >"$serial_log" 2>&1
qemu_status=$?
elapsed=$((SECONDS - started))
# The VM is gone, so its connection has ended; the host judges and exits on its own.
host_status=124
for _ in $(seq 1 100); do
  if ! kill -0 "$host_pid" 2>/dev/null; then
    wait "$host_pid"
    host_status=$?
    break
  fi
  sleep 0.1
done
if [[ $host_status -eq 124 ]]; then
  kill "$host_pid" 2>/dev/null
  wait "$host_pid" 2>/dev/null
fi

echo "==== guest serial console"
tr -d '\r' <"$serial_log"
echo "==== device host"
cat "$host_log"
bench_failed=0
if [[ $bench -eq 1 ]]; then
  echo "==== benchmark: means over the runs, $vcpus vCPU(s); the ratio is of the sums, ours ÷ QEMU's"
  tr -d '\r' <"$serial_log" | awk '
    $1 == "bench:" && $4 == "run" {
      side = $2; job = $3; iops[side, job] += $6; mib[side, job] += $8; runs[side, job]++
      if (!(job in order)) { order[job] = ++count; names[count] = job }
    }
    END {
      if (count == 0) { print "real-guest: no benchmark lines in the guest console"; exit 1 }
      for (i = 1; i <= count; i++) {
        job = names[i]
        if (iops["qemu", job] == 0 || mib["qemu", job] == 0) { printf "%s: no QEMU figures\n", job; continue }
        printf "%-18s ours %6d IOPS %7.1f MiB/s (%d runs) | QEMU %6d IOPS %7.1f MiB/s (%d runs) | ours/QEMU %.2f\n",
          job, iops["ours", job] / runs["ours", job], mib["ours", job] / runs["ours", job], runs["ours", job],
          iops["qemu", job] / runs["qemu", job], mib["qemu", job] / runs["qemu", job], runs["qemu", job],
          mib["ours", job] / mib["qemu", job]
      }
    }' || bench_failed=1
  echo "this machine's load average: $load_before before the run, $(cut -d' ' -f1-3 /proc/loadavg) after"
fi
echo "==== verdict"
guest_status="$(tr -d '\r' <"$serial_log" | sed -nE 's/^REAL-GUEST-STATUS: ([0-9]+)$/\1/p' | tail -n 1)"
failed=0
if [[ $qemu_status -eq 124 || $qemu_status -eq 137 ]]; then
  say "FAILED: the VM was still running after $time_limit s"
  failed=1
elif [[ $qemu_status -ne 0 ]]; then
  say "FAILED: QEMU ended with status $qemu_status"
  failed=1
fi
if [[ -z "$guest_status" ]]; then
  say "FAILED: the guest never reported its checks"
  failed=1
elif [[ "$guest_status" -ne 0 ]]; then
  say "FAILED: the guest's checks failed (status $guest_status)"
  failed=1
fi
if [[ $host_status -ne 0 ]]; then
  say "FAILED: the device host's checks failed (status $host_status)"
  failed=1
fi
if [[ $bench_failed -ne 0 ]]; then
  say "FAILED: the benchmark gave no figures"
  failed=1
fi
if [[ $failed -eq 0 ]]; then
  say "PASS: $scenario_description in a real Linux guest, $elapsed s"
fi
exit "$failed"
