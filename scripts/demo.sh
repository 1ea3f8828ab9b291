#!/usr/bin/env bash
# Main job: builds the library natively and shows what it offers: its version and its exports.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target libostrel libostrel_version

library=build/native/bin/libostrel.so
header=lib/libostrel/include/libostrel/libostrel.h
build/native/bin/libostrel_version

declared="$(tests/build/header_exports.sh "$header")"
exported="$(nm -D --defined-only --format=posix "$library" | awk '{ print $1 }' | LC_ALL=C sort)"
found="$(LC_ALL=C comm -12 <(echo "$declared") <(echo "$exported") | wc -l)"
echo "$library exports $found of the $(echo "$declared" | wc -l) functions that $header declares"
