#!/usr/bin/env bash
# Installs the Debian packages that building and testing both legs need; quick when all are there.
#
# As root it runs `apt-get update` once and installs what is missing. As another user it names
# the missing packages and stops, since installing them needs root.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils                 # native build
  libgtest-dev libgmock-dev googletest           # GoogleTest: built package, and sources for mingw
  libbenchmark-dev                               # benchmarks
  clang-14 libclang-rt-14-dev llvm-14            # fuzzers, sanitizer runtimes, llvm-dlltool, llvm-nm
  lld-14                                         # lld-link: the MSVC-target client of the Windows leg
  g++-mingw-w64-x86-64-posix                     # Windows leg: compilers, binutils, headers
  wine64                                         # Windows leg: running its programs
  util-linux diffutils                           # flock, cmp and diff used by the scripts
  doxygen                                        # the API reference (docs/api in the release)
)

missing=()
for package in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == installed ]] || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

if [[ "$(id -u)" -ne 0 ]]; then
  echo "setup: these packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root, e.g.  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  echo "setup: or run this script (or the test command) with sudo" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
echo "setup: done"
