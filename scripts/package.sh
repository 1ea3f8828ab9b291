#!/usr/bin/env bash
# Builds the Windows release of libostrel and packs it as a ZIP archive.
#
#   scripts/package.sh [--jobs N] [--check] [BUILD_DIR]     (default: build/windows-release, all cores)
#
# A Release build with the mingw-w64 toolchain, without tests or examples, then cpack. The
# archive holds the installed tree (header, DLL, MinGW and MSVC import libraries, CMake package,
# pkg-config file, the simulator), the NVMe controller as a C interface (libostrel_nvme.dll, its
# two import libraries, libostrel/nvme.h, the package's nvme component), README.md, LICENSE,
# docs/ with the API reference in docs/api/, and the examples' sources. It does not carry the
# controller's C++ classes (libostrel::nvme): their static C++ libraries would serve only the
# mingw-w64 compiler that built them, not the MSVC users the archive is also for. The last line
# printed is the archive's path.
#
# --jobs N caps the build at N parallel jobs, for a machine shared with others.
# --check then unpacks the archive and proves it as a user would (tests/package/check_release_archive.sh:
# C clients of the NVMe interface built against the tree alone with MinGW and for MSVC's ABI, run under Wine).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
jobs="$(nproc)"
build_dir=build/windows-release
check=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --check) check=1; shift ;;
    --jobs)
      if [[ $# -lt 2 || ! "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "package: --jobs takes a number of jobs from 1 up" >&2
        exit 2
      fi
      jobs="$2"
      shift 2
      ;;
    -*) echo "package: unknown option $1 (usage: package.sh [--jobs N] [--check] [BUILD_DIR])" >&2; exit 2 ;;
    *) build_dir="$1"; shift ;;
  esac
done

bash scripts/setup.sh >&2

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DLIBOSTREL_BUILD_TESTS=OFF \
  -DLIBOSTREL_BUILD_EXAMPLES=OFF \
  -DLIBOSTREL_BUILD_DEVICES=ON \
  -DLIBOSTREL_BUILD_TOOLS=OFF \
  -DLIBOSTREL_INSTALL_NVME_CXX=OFF >&2
cmake --build "$build_dir" -j"$jobs" >&2

# A stale archive from an earlier run must not be mistaken for this one.
rm -f "$build_dir"/release/libostrel-*.zip
cpack --config "$build_dir/CPackConfig.cmake" >&2

archives=("$build_dir"/release/libostrel-*.zip)
if [[ ! -f "${archives[0]}" ]]; then
  echo "package: cpack wrote no archive into $build_dir/release" >&2
  exit 1
fi
# The reference is built only where doxygen is found; a release goes out with it.
listing="$(cmake -E tar tf "${archives[0]}")"
if ! grep -q '/docs/api/index\.html$' <<<"$listing"; then
  echo "package: the archive has no API reference (docs/api/index.html); is doxygen installed?" >&2
  exit 1
fi
if [[ $check -eq 1 ]]; then
  bash tests/package/check_release_archive.sh "${archives[0]}" "$build_dir/archive-check" >&2
fi
realpath "${archives[0]}"
