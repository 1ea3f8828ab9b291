#!/usr/bin/env bash
# Prints, one per line and sorted, the functions that a public header declares with its export
# macro: LIBOSTREL_API unless another is named (LIBOSTREL_NVME_API for libostrel/nvme.h).
#   header_exports.sh HEADER [MACRO]
set -euo pipefail
header="${1:?usage: header_exports.sh HEADER [MACRO]}"
macro="${2:-LIBOSTREL_API}"
grep -oE "^$macro [^(]*LibOstrel[A-Za-z0-9_]+\\(" "$header" \
  | grep -oE 'LibOstrel[A-Za-z0-9_]+\($' | tr -d '(' | LC_ALL=C sort
