#!/usr/bin/env bash
# Prints, one per line and sorted, the functions that the public header declares with LIBOSTREL_API.
set -euo pipefail
header="${1:?usage: header_exports.sh HEADER}"
grep -oE '^LIBOSTREL_API [^(]*LibOstrel[A-Za-z0-9_]+\(' "$header" \
  | grep -oE 'LibOstrel[A-Za-z0-9_]+\($' | tr -d '(' | LC_ALL=C sort
