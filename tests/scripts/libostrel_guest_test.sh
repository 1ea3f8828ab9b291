#!/usr/bin/env bash
# libostrel-guest in a world of stand-ins: no root, Debian, QEMU or guest is needed. Stand-ins for
# id, dpkg-query, debootstrap, unshare, mount and chroot let it run as far as QEMU, whose stand-in
# records its arguments, unpacks the initramfs it was given, connects to the device host's socket
# through the binds made for it and prints a guest console line. Each case checks what the tool
# did with its work folder, its arguments, the initramfs and the verdict.
#
#   libostrel_guest_test.sh TOOL WORK_DIR
# Exit status 0 all held, 1 a case failed, 77 no python3 (the stand-ins are written in it) or xz.
set -uo pipefail

tool="$1"
work="$2"
command -v python3 >/dev/null || { echo "SKIPPED: no python3 for the stand-ins"; exit 77; }
command -v xz >/dev/null || { echo "SKIPPED: no xz for a compressed module"; exit 77; }
rm -rf "$work"
mkdir -p "$work/fake-bin"
fake="$work/fake-bin"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# ---- The stand-ins ----
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 0; exit 0; }\nexec /usr/bin/id "$@"\n' >"$fake/id"
printf '#!/bin/sh\necho installed\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho "debootstrap: no network here" >&2\nexit 1\n' >"$fake/debootstrap"
printf '#!/bin/sh\necho a stand-in busybox\n' >"$fake/busybox"
# unshare: runs what follows its --.
printf '#!/bin/bash\nwhile [[ $# -gt 0 && "$1" != -- ]]; do shift; done\nshift\nexec "$@"\n' >"$fake/unshare"
# mount: records each bind as TARGET<TAB>SOURCE for the QEMU stand-in.
cat >"$fake/mount" <<'FAKE'
#!/bin/bash
[[ "$1" == --bind ]] && printf '%s\t%s\n' "$3" "$2" >>"$FAKE_MOUNTS"
exit 0
FAKE
# chroot: the root's programs are the stand-ins, run here with the root named in FAKE_ROOT.
cat >"$fake/chroot" <<'FAKE'
#!/bin/bash
export FAKE_ROOT="$1"
shift
case "$1" in
  readlink) echo "${@: -1}" ;;
  ldd) printf '\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f0000000000)\n\t/lib64/ld-linux-x86-64.so.2 (0x00007f0000001000)\n' ;;
  qemu-system-x86_64) shift; exec python3 "$FAKE_QEMU" "$@" ;;
  *) exec "$@" ;;
esac
FAKE
cat >"$work/fake-qemu.py" <<'FAKE'
import gzip, json, os, socket, sys
args = sys.argv[1:]
if args[:2] == ["-device", "help"]:
    print('name "vfio-user-pci", bus PCI')
    sys.exit(0)
root = os.environ["FAKE_ROOT"]
binds = []
if os.path.exists(os.environ["FAKE_MOUNTS"]):
    binds = [line.rstrip("\n").split("\t") for line in open(os.environ["FAKE_MOUNTS"])]
def on_host(path):  # a path inside the root, through the binds QEMU's namespace has
    full = root + path
    for target, source in binds:
        if full == target or full.startswith(target + "/"):
            return source + full[len(target):]
    return full
json.dump(args, open(os.environ["FAKE_QEMU_ARGS"], "w"))
# The initramfs (cpio newc) unpacked where the test looks.
data = gzip.open(on_host(args[args.index("-initrd") + 1])).read()
tree = os.environ["FAKE_GUEST_TREE"]
offset = 0
while True:
    header = data[offset:offset + 110]
    mode, size, name_size = int(header[14:22], 16), int(header[54:62], 16), int(header[94:102], 16)
    name = data[offset + 110:offset + 110 + name_size - 1].decode()
    offset = (offset + 110 + name_size + 3) & ~3
    if name == "TRAILER!!!":
        break
    target = os.path.join(tree, name)
    if mode & 0o170000 == 0o040000:
        os.makedirs(target, exist_ok=True)
    elif mode & 0o170000 == 0o100000:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "wb").write(data[offset:offset + size])
    offset = (offset + size + 3) & ~3
for arg in args:
    if arg.startswith("file="):
        print("fake-qemu: the drive holds " + open(on_host(arg[5:].split(",")[0])).read().strip())
device = json.loads(next(arg for arg in args if "vfio-user-pci" in arg))
client = socket.socket(socket.AF_UNIX)
client.connect(on_host(device["socket"]["path"]))
client.close()
print(os.environ.get("FAKE_GUEST_CONSOLE", "LIBOSTREL-GUEST-STATUS: 0"))
FAKE
# The device host: listens on the path it is given, serves one connection, ends.
cat >"$work/fake-host.py" <<'FAKE'
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(1)
server.accept()[0].close()
print("fake-host: served one connection")
FAKE
chmod +x "$fake"/*
echo 'exit 0' >"$work/guest.sh"

# A work folder whose tool folder is prepared: the root with QEMU's stand-in and a Debian
# program, the kernel with a module tree.
prepare() {
  local dir="$1/libostrel-guest" modules
  mkdir -p "$dir/root/usr/bin" "$dir/root/lib/x86_64-linux-gnu" "$dir/root/lib64" "$dir/root/usr/share/qemu"
  echo "libostrel-guest keeps its prepared root and kernel here" >"$dir/.made-by-libostrel-guest"
  touch "$dir/root/.ready" "$dir/root/lib/x86_64-linux-gnu/libc.so.6" "$dir/root/lib64/ld-linux-x86-64.so.2" \
    "$dir/root/usr/share/qemu/firmware.bin"
  printf '#!/bin/sh\necho coreutils dd\n' >"$dir/root/usr/bin/dd"
  chmod +x "$dir/root/usr/bin/dd"
  modules="$dir/kernel/package/lib/modules/6.1.0-test-amd64"
  mkdir -p "$modules/kernel/lib" "$modules/kernel/crypto" "$modules/kernel/block" "$modules/kernel/drivers/nvme"
  echo vmlinuz >"$dir/kernel/vmlinuz"
  touch "$dir/kernel/.ready"
  # Each module carries its direct dependencies as modpost writes them (depends=, with - or _);
  # the package has no modules.dep.
  while read -r module needs; do
    printf '\177ELF junk\0name=%s\0depends=%s\0vermagic=6.1.0-test-amd64\0' "${module##*/}" "$needs" \
      >"$modules/kernel/$module.ko"
  done <<'MODULES'
lib/crc64
crypto/crct10dif_common
lib/crc-t10dif crct10dif_common
lib/crc64-rocksoft crc64
block/t10-pi crc64-rocksoft,crc-t10dif
drivers/nvme/nvme-core t10_pi,crc64_rocksoft
drivers/nvme/nvme nvme-core
MODULES
  printf 'the module compressed\0depends=crc64\0' | xz >"$modules/kernel/lib/compressed.ko.xz"
  echo "kernel/drivers/pci/built-in-thing.ko" >"$modules/modules.builtin"
}

# Runs the tool with the stand-ins first in PATH: run NAME TOOL-ARGUMENTS...; leaves $status,
# $out (stdout and stderr), $tree (the initramfs) and $qemu_args (one argument a line).
run() {
  local name="$1"
  shift
  case_dir="$work/cases/$name"
  rm -rf "$case_dir"
  mkdir -p "$case_dir/tree"
  PATH="$fake:$PATH" FAKE_MOUNTS="$case_dir/mounts" FAKE_QEMU="$work/fake-qemu.py" \
    FAKE_QEMU_ARGS="$case_dir/qemu-args.json" FAKE_GUEST_TREE="$case_dir/tree" \
    bash "$tool" "$@" </dev/null >"$case_dir/out" 2>&1
  status=$?
  out="$(cat "$case_dir/out")"
  tree="$case_dir/tree"
  qemu_args=
  [[ -f "$case_dir/qemu-args.json" ]] \
    && qemu_args="$(python3 -c 'import json, sys; print("\n".join(json.load(open(sys.argv[1]))))' "$case_dir/qemu-args.json")"
}
expect_status() {  # CASE WANTED
  [[ $status -eq $2 ]] || fail "$1: status $status, wanted $2; the tool said:"$'\n'"$out"
}
host="python3 $(printf '%q' "$work/fake-host.py") {socket}"

# ---- Usage errors name the argument ----
# arguments (separated by ^) ; what the complaint must hold
usage_cases=(
  "--bogus^1;unknown argument '--bogus'"
  "--vcpus^two;--vcpus 'two'"
  "--timeout;--timeout needs a value"
  "--memory^64;--memory '64'"
  "--kernel-arg^a b;--kernel-arg 'a b'"
  "--module^nvme core;--module 'nvme core'"
  "--module^$work/no-such.ko;--module $work/no-such.ko: no such module file"
  "--debian-program^dd/x;--debian-program 'dd/x'"
  "--script^$work/guest.sh;no --host given"
  "--host^$host^--script^$work/no-script.sh;--script $work/no-script.sh: no such file"
)
for entry in "${usage_cases[@]}"; do
  IFS=';' read -r arguments complaint <<<"$entry"
  IFS='^' read -r -a argv <<<"$arguments"
  run usage "${argv[@]}"
  expect_status "usage ${argv[*]}" 2
  [[ "$out" == *"libostrel-guest: $complaint"* ]] || fail "usage ${argv[*]}: no line naming it ('$complaint'):"$'\n'"$out"
done

# ---- The tool deletes nothing it did not make ----
# A work folder holding a root/ of its own (the tool once kept and deleted its root there) and
# one whose libostrel-guest/ another made: both keep every file, and the run cannot go on.
mkdir -p "$work/users-folder/root"
echo mine >"$work/users-folder/root/keep"
run unprepared --host "$host" --script "$work/guest.sh" --work "$work/users-folder"
expect_status "an unprepared work folder" 3
[[ -f "$work/users-folder/root/keep" ]] || fail "the work folder's own root/keep was deleted"
[[ "$out" == *"CANNOT RUN: could not fetch Debian's unstable suite"* ]] || fail "unprepared: no CANNOT RUN line:"$'\n'"$out"
rm -rf "$work/users-folder/libostrel-guest"
run again-unprepared --host "$host" --script "$work/guest.sh" --work "$work/users-folder"
[[ -f "$work/users-folder/root/keep" ]] || fail "a second unprepared run deleted the work folder's root/keep"
mkdir -p "$work/others-folder/libostrel-guest/root"
echo theirs >"$work/others-folder/libostrel-guest/root/keep"
run not-ours --host "$host" --script "$work/guest.sh" --work "$work/others-folder"
expect_status "a libostrel-guest folder another made" 3
[[ -f "$work/others-folder/libostrel-guest/root/keep" ]] || fail "a libostrel-guest folder another made lost root/keep"
[[ "$out" == *"was not made by libostrel-guest"* ]] || fail "not ours: the tool did not say why:"$'\n'"$out"

# ---- A whole run through the stand-ins, in a work folder deep down ----
# 150 characters of folder names: no UNIX socket path could lie there.
deep="$work/deep/$(printf 'a%.0s' {1..70})/$(printf 'b%.0s' {1..70})"
prepare "$deep"
echo "the host's disk" >"$work/disk.img"
printf 'junk\0depends=crc64,t10-pi\0vermagic=6.1.0-test-amd64\0' >"$work/own-module.ko"
run whole --host "$host" --script "$work/guest.sh" --work "$deep" \
  --module nvme --module t10_pi --module compressed --module "$work/own-module.ko" --module built-in-thing \
  --debian-program coreutils:dd --kernel-arg iommu=pt --kernel-arg nokaslr --memory 1024 --vcpus 2 \
  --qemu-arg -drive --qemu-arg "file=$work/disk.img,format=raw,if=none,id=d" \
  --qemu-arg -bios --qemu-arg /usr/share/qemu/firmware.bin
expect_status "a whole run" 0
[[ "$out" == *"PASS: the guest script and the device host exited 0"* ]] || fail "whole run: no PASS line:"$'\n'"$out"
[[ "$out" == *"fake-host: served one connection"* ]] || fail "whole run: the host was never reached over its socket"
# Modules: the named ones with everything they depend on, each once, each after its own.
order="$(cat "$tree/modules/order" 2>/dev/null)"
wanted="compressed crc64 crc64_rocksoft crc_t10dif crct10dif_common nvme nvme_core own_module t10_pi"
[[ "$(LC_ALL=C sort <<<"$order" | tr '\n' ' ' | sed 's/ $//')" == "$wanted" ]] || fail "modules: loads '$(tr '\n' ' ' <<<"$order")', wanted the set $wanted"
# What each needs, as the fake modules above say.
awk -v order="$order" 'BEGIN { n = split(order, names, "\n"); for (i = 1; i <= n; i++) position[names[i]] = i }
  { for (i = 2; i <= NF; i++) if (!(position[$i] < position[$1])) { print $1 " before " $i; bad = 1 } }
  END { exit bad }' <<'NEEDS' || fail "modules: one is loaded before what it depends on ($(tr '\n' ' ' <<<"$order"))"
crc_t10dif crct10dif_common
crc64_rocksoft crc64
t10_pi crc64_rocksoft crc_t10dif
nvme_core t10_pi crc64_rocksoft
nvme nvme_core
compressed crc64
own_module crc64 t10_pi
NEEDS
[[ "$(grep -c . <<<"$order")" -eq 9 ]] || fail "modules: some are loaded twice: $order"
[[ "$(tail -n 1 <<<"$order")" == own_module ]] || fail "modules: the own module file is not last"
[[ "$(tr -d '\0' <"$tree/modules/compressed.ko" 2>/dev/null)" == "the module compresseddepends=crc64" ]] || fail "modules: the .ko.xz is not unpacked"
[[ "$(cat "$tree/modules/own_module.ko" 2>/dev/null | tr -d '\0')" == *depends=crc64* ]] || fail "modules: the own file is not in the initramfs"
[[ "$out" == *"--module built-in-thing is built into Debian 12's kernel"* ]] || fail "modules: a built-in one is not said to be"
# The guest gets a /tmp, and the Debian program comes before busybox's applet of its name.
[[ -d "$tree/tmp" ]] || fail "the guest has no /tmp"
[[ "$(cat "$tree/bin/dd" 2>/dev/null)" == *"coreutils dd"* ]] || fail "the Debian dd is not the guest's /bin/dd"
if command -v busybox >/dev/null && busybox sh -c 'PATH=/nonexistent; ls / >/dev/null' 2>/dev/null; then
  # busybox's sh runs its applets before PATH: only the definitions sourced before the script win.
  [[ "$(busybox sh -c ". $(printf '%q' "$tree/debian-programs") && type dd")" == *function* ]] \
    || fail "busybox sh still runs its own dd after the Debian programs' definitions"
else
  grep -q '^dd() { /bin/dd "$@"; }$' "$tree/debian-programs" || fail "no definition puts the Debian dd first"
fi
# QEMU's arguments: the kernel's, the memory's, the device's socket, the host's file reached.
append="$(grep -A1 -x -- -append <<<"$qemu_args" | tail -n 1)"
[[ "$append" == *" iommu=pt nokaslr" ]] || fail "kernel arguments: the command line is '$append'"
grep -qx -- 1024 <<<"$qemu_args" && grep -q 'size=1024M' <<<"$qemu_args" || fail "memory: QEMU was not given 1024 MiB"
grep -qx -- 2 <<<"$qemu_args" || fail "vcpus: QEMU was not given 2"
[[ "$out" == *"fake-qemu: the drive holds the host's disk"* ]] || fail "a host file QEMU was given did not reach it"
grep -q -- "$work/disk.img" <<<"$qemu_args" && fail "QEMU was given the host's path, which the root lacks"
grep -qx /usr/share/qemu/firmware.bin <<<"$qemu_args" || fail "a path the root has was changed"
# The run leaves nothing behind: its folder in the root and its socket's folder.
compgen -G "$deep/libostrel-guest/root/run.*" >/dev/null && fail "the run's folder is left in the root"
socket_dir="$(sed -nE 's|^.*/socket\t(.*)$|\1|p' "$work/cases/whole/mounts" 2>/dev/null)"
[[ "$socket_dir" == /tmp/libostrel-guest.* || "$socket_dir" == "${TMPDIR:-/tmp}"/libostrel-guest.* ]] || fail "the socket's folder '$socket_dir' is not a short one in /tmp"
[[ -e "$socket_dir" ]] && fail "the socket's folder $socket_dir is left behind"

# ---- A socket path with a backslash in it (a TMPDIR of \b) is still seen listening ----
backslash_tmp="$(mktemp -d '/tmp/lg\bt.XXXXXX')"
TMPDIR="$backslash_tmp" run backslash --host "$host" --script "$work/guest.sh" --work "$deep"
expect_status "a socket path with a backslash" 0
rm -rf "$backslash_tmp"

# ---- A module that does not load fails the run ----
FAKE_GUEST_CONSOLE=$'insmod: cannot insert \'/modules/nvme.ko\': Unknown symbol in module\nLIBOSTREL-GUEST-MODULE-FAILED: nvme' \
  run module-fails --host "$host" --script "$work/guest.sh" --work "$deep" --module nvme
expect_status "a module that does not load" 1
[[ "$out" == *"FAILED: the module nvme did not load in the guest"* ]] || fail "a module that did not load: no line names it:"$'\n'"$out"
run unknown-module --host "$host" --script "$work/guest.sh" --work "$deep" --module no-such-module
expect_status "a module the kernel lacks" 2
[[ "$out" == *"--module no-such-module: Debian 12's kernel has no such module"* ]] || fail "an unknown module is not named:"$'\n'"$out"

if [[ $failures -eq 0 ]]; then
  echo "libostrel-guest: every case held"
  rm -rf "$work"
  exit 0
fi
echo "$failures case(s) failed; the runs are in $work/cases"
exit 1
