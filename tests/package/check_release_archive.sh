#!/usr/bin/env bash
# Checks a Windows release archive as a user gets it, with nothing of this repository's build:
# the NVMe controller's C interface is in it (and its C++ libraries are not), its DLL exports
# exactly the header's functions and imports only system DLLs and libostrel.dll, and the NVMe C
# client (tests/consumer/nvme_c_client.c) built against the unpacked tree alone serves its own
# backend to the simulator's guest under Wine: with MinGW by hand, with MSVC's ABI (clang for the
# MSVC target and lld-link), and through the CMake package's nvme component (tests/consumer).
#
#   check_release_archive.sh ARCHIVE.zip WORK_DIR
set -euo pipefail
archive="$(realpath "${1:?usage: check_release_archive.sh ARCHIVE.zip WORK_DIR}")"
work="${2:?usage: check_release_archive.sh ARCHIVE.zip WORK_DIR}"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
objdump=x86_64-w64-mingw32-objdump
llvm_bin=/usr/lib/llvm-14/bin

fail() {
  echo "release archive: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
work="$(realpath "$work")"
(cd "$work" && cmake -E tar xf "$archive")
trees=("$work"/libostrel-*-win64)
tree="${trees[0]}"
[[ -d "$tree" ]] || fail "no libostrel-*-win64 folder in $archive"

for file in bin/libostrel_nvme.dll lib/libostrel_nvme.lib lib/libostrel_nvme.dll.a include/libostrel/nvme.h \
            lib/cmake/libostrel/libostrelNvmeCTargets.cmake; do
  [[ -f "$tree/$file" ]] || fail "$file is missing"
done
# Static C++ libraries serve only the compiler that built them: not for a ZIP that serves MSVC too.
for file in lib/libostrel_nvme.a lib/libostrel_nvme_core.a include/libostrel/nvme \
            lib/cmake/libostrel/libostrelNvmeTargets.cmake; do
  [[ ! -e "$tree/$file" ]] || fail "$file must not be in the archive"
done
echo "release archive: the NVMe C interface is in it, its C++ libraries are not"

header="$tree/include/libostrel/nvme.h"
dll="$tree/bin/libostrel_nvme.dll"
bash "$repo/tests/build/check_exports.sh" pe "$objdump" "$dll" "$header" LIBOSTREL_NVME_API
bash "$repo/tests/build/check_exports.sh" implib "$llvm_bin/llvm-nm" "$tree/lib/libostrel_nvme.lib" "$header" LIBOSTREL_NVME_API
bash "$repo/tests/build/check_exports.sh" implib "$llvm_bin/llvm-nm" "$tree/lib/libostrel_nvme.dll.a" "$header" LIBOSTREL_NVME_API
bash "$repo/tests/build/check_imports.sh" pe "$objdump" "$dll" '^libostrel\.dll$'

# Runs a Windows program of the archive's tree in a Wine prefix whose system32 has its simulator.
run_under_wine() {
  "$tree/scripts/wine-run.sh" --prefix "$work/wineprefix" --system-dll "$tree/bin/simulator/vmdevicehost.dll" "$@"
}

# MinGW, by hand: the tree's include/ and lib/ only.
mkdir -p "$work/mingw"
x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -pedantic -Werror -O2 -I"$tree/include" -I"$tree/include/hdvsim" \
  "$repo/tests/consumer/nvme_c_client.c" -L"$tree/lib" -lostrel_nvme -lostrel -lvmdevicehost \
  -o "$work/mingw/nvme_c_client.exe"
cp "$tree/bin/libostrel.dll" "$tree/bin/libostrel_nvme.dll" "$work/mingw/"
output="$(run_under_wine "$work/mingw/nvme_c_client.exe")" || { echo "$output"; fail "the MinGW client failed"; }
grep -q "nvme c client: all checks passed" <<<"$output" || { echo "$output"; fail "the MinGW client failed"; }
echo "release archive: the MinGW-built C client served its own NVMe backend under Wine"

# MSVC's ABI: clang for the MSVC target, lld-link, the tree's .lib files.
cmake -DCLANG="$llvm_bin/clang" -DLLD_LINK="$llvm_bin/lld-link" -DDLLTOOL="$llvm_bin/llvm-dlltool" \
  -DOBJDUMP="$objdump" -DSOURCE="$repo/tests/consumer/nvme_c_client.c" -DKERNEL32_DEF="$repo/tests/msvc/kernel32.def" \
  "-DINCLUDE_DIRS=$tree/include|$tree/include/hdvsim" \
  "-DLIBRARIES=$tree/lib/libostrel_nvme.lib|$tree/lib/libostrel.lib|$tree/lib/vmdevicehost.lib" \
  "-DDLLS=$tree/bin/libostrel_nvme.dll|$tree/bin/libostrel.dll" -DWORK_DIR="$work/msvc" \
  "-DRUNNER=$tree/scripts/wine-run.sh|--prefix|$work/wineprefix|--system-dll|$tree/bin/simulator/vmdevicehost.dll" \
  -P "$repo/tests/msvc/run_msvc_nvme_client.cmake" >"$work/msvc.log" 2>&1 || { cat "$work/msvc.log"; fail "the MSVC-target client failed"; }
echo "release archive: the MSVC-target C client served its own NVMe backend under Wine"

# The CMake package: find_package(libostrel COMPONENTS simulator nvme) with the tree's toolchain.
cmake -S "$repo/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$tree" -DWITH_NVME_CXX=OFF \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the consumer project did not configure"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the consumer project did not build"; }
status=0
ctest --test-dir "$work/consumer" --output-on-failure || status=$?
"$tree/scripts/wine-run.sh" --prefix "$work/consumer/wineprefix" --stop-server || true
"$tree/scripts/wine-run.sh" --prefix "$work/wineprefix" --stop-server || true
[[ $status -eq 0 ]] || fail "the consumer project's tests failed"
echo "release archive: every check held"
