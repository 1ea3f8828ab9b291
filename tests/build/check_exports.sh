#!/usr/bin/env bash
# Checks that a built library exports exactly the header's LIBOSTREL_API functions (or those of
# another export macro, MACRO) by their plain names: nothing missing, nothing decorated, nothing else.
#   check_exports.sh pe  OBJDUMP LIBRARY.dll HEADER [MACRO]
#   check_exports.sh elf NM      LIBRARY.so  HEADER [MACRO]
#   check_exports.sh implib LLVM_NM IMPORT.lib|IMPORT.dll.a HEADER [MACRO]
set -euo pipefail
format="$1" tool="$2" library="$3" header="$4" macro="${5:-LIBOSTREL_API}"
here="$(cd "$(dirname "$0")" && pwd)"
if [[ ! -f "$library" ]]; then
  echo "$library does not exist" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$here/header_exports.sh" "$header" "$macro" >"$work/declared"
if [[ ! -s "$work/declared" ]]; then
  echo "no $macro declaration found in $header" >&2
  exit 1
fi

case "$format" in
  pe)
    # The name table of `objdump -p` lists one "[ordinal] name" line per exported name.
    "$tool" -p "$library" >"$work/dump"
    awk '/^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
         in_table && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ { sub(/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]*/, ""); print; next }
         in_table { in_table = 0 }' "$work/dump" | LC_ALL=C sort >"$work/exported"
    ;;
  elf)
    # Undefined references and the linker's own markers are not exports of ours.
    "$tool" -D --defined-only --format=posix "$library" | awk '{ print $1 }' \
      | grep -vxE '_init|_fini|_edata|_end|__bss_start' | LC_ALL=C sort >"$work/exported" || true
    ;;
  implib)
    # An import library holds one __imp_ pointer per name the DLL exports.
    "$tool" "$library" | awk '{ print $NF }' | sed -nE 's/^__imp_//p' | LC_ALL=C sort -u >"$work/exported"
    ;;
  *)
    echo "unknown format $format" >&2
    exit 2
    ;;
esac

if ! diff -u --label declared "$work/declared" --label exported "$work/exported" >"$work/diff"; then
  echo "exports of $library differ from the $macro declarations of $header:" >&2
  cat "$work/diff" >&2
  exit 1
fi
echo "$(wc -l <"$work/exported") exports, all declared, all undecorated: $library"
