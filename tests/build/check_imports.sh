#!/usr/bin/env bash
# Checks what a built library depends on: only the operating system's own libraries, never a
# compiler runtime that would have to ship beside it, and never the HDV module, which the
# library loads itself at run time. OURS, a pattern, names libraries of this project that it may
# import too (libostrel_nvme imports libostrel).
#   check_imports.sh pe  OBJDUMP LIBRARY.dll [OURS]
#   check_imports.sh elf OBJDUMP LIBRARY.so  [OURS]
set -euo pipefail
format="$1" tool="$2" library="$3" ours="${4:-}"

case "$format" in
  pe)
    mapfile -t imports < <("$tool" -p "$library" | sed -nE 's/^[[:space:]]*DLL Name:[[:space:]]*(.*[^[:space:]])[[:space:]]*$/\1/p')
    # Windows system DLLs a mingw-w64 build may reasonably import.
    allowed='^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|api-ms-win-[a-z0-9-]+)\.dll$'
    ;;
  elf)
    mapfile -t imports < <("$tool" -p "$library" | sed -nE 's/^[[:space:]]*NEEDED[[:space:]]+(.*[^[:space:]])[[:space:]]*$/\1/p')
    # The C and C++ runtimes are the system's own on Linux; sanitizer runtimes come with the
    # sanitizer builds.
    allowed='^(libc|libm|libdl|libpthread|libstdc\+\+|libgcc_s|ld-linux-x86-64|libasan|libubsan|libtsan)\.so(\.[0-9]+)*$'
    ;;
  *)
    echo "unknown format $format" >&2
    exit 2
    ;;
esac

if [[ ${#imports[@]} -eq 0 ]]; then
  echo "no import found in $library: the dump was not understood" >&2
  exit 1
fi

bad=0
for name in "${imports[@]}"; do
  lower="${name,,}"
  if [[ -n "$ours" && "$lower" =~ $ours ]]; then
    continue
  elif [[ "$lower" == *vmdevicehost* ]]; then
    echo "$library imports $name: the HDV module must only be loaded at run time" >&2
    bad=1
  elif [[ "$format" == pe && "$lower" =~ ^(libstdc\+\+|libgcc|libwinpthread) ]]; then
    echo "$library imports the runtime DLL $name: link it statically" >&2
    bad=1
  elif [[ ! "$lower" =~ $allowed ]]; then
    echo "$library imports $name, which is not a system library" >&2
    bad=1
  fi
done
[[ $bad -eq 0 ]] || exit 1
echo "imports of $library: ${imports[*]}"
