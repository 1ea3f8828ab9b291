#!/usr/bin/env bash
# Runs one Windows program under Wine in a private prefix, preparing the prefix on first use.
#
#   wine-run.sh --prefix DIR [--system-dll FILE]... PROGRAM [ARGS...]
#   wine-run.sh --prefix DIR [--system-dll FILE]... --init-only
#   wine-run.sh --prefix DIR --stop-server
#
# The prefix is created with wineboot on first use. Each --system-dll is copied into the
# prefix's system32 whenever it differs from the copy there, so a program that loads it
# from the system directory always gets the one just built. Nothing but the program's own
# output reaches stdout: gtest discovery parses it. --stop-server ends the prefix's wine server,
# which otherwise stays a while after the last program (see below), and touches nothing else.
set -euo pipefail

# LIBOSTREL_WINE_DIR stands in another folder holding wine64 and wineserver64 (the runner's tests).
wine_dir="${LIBOSTREL_WINE_DIR:-/usr/lib/wine}"
prefix=""
system_dlls=()
init_only=0
stop_server=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --system-dll) system_dlls+=("$2"); shift 2 ;;
    --init-only) init_only=1; shift ;;
    --stop-server) stop_server=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [[ -z "$prefix" || ( $# -eq 0 && $init_only -eq 0 && $stop_server -eq 0 ) ]]; then
  echo "usage: $0 --prefix DIR [--system-dll FILE]... {PROGRAM [ARGS...] | --init-only | --stop-server}" >&2
  exit 2
fi
if [[ ! -x "$wine_dir/wine64" ]]; then
  echo "wine-run: $wine_dir/wine64 not found; install the wine64 package (scripts/setup.sh)" >&2
  exit 2
fi

# Wine maps the shared user data at 0x7ffe0000 as each process starts. Its preloader keeps that
# address free, but some builds (Debian's wine64) come without one, and then the loader's program
# break, placed at random up to 1 GiB above the loader at 0x7d000000, now and then covers it: the
# process ends with status 1 before the program runs, and says so only on the err:virtual channel.
# Without address-space randomisation the break starts right after the loader, far below it.
# setarch is part of util-linux; without it Wine runs as it is.
unrandomized=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  unrandomized=(setarch "$(uname -m)" -R)
fi

# Wine takes only absolute prefixes.
prefix="$(realpath -m "$prefix")"
export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# Console programs need no display; an empty one also keeps wineboot from opening windows.
export DISPLAY=
# No Mono or Gecko: their installers would be offered on the first boot.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [[ $stop_server -eq 1 ]]; then
  # A prefix without a running server is fine: there is nothing to stop.
  "$wine_dir/wineserver64" -k </dev/null >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
# Parallel tests share the prefix: one of them boots it and refreshes the DLLs, the others wait.
exec 9>"$prefix.lock"
flock 9

ready_mark="$prefix/.libostrel-prefix-ready"
if [[ ! -f "$ready_mark" ]]; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
  boot_log="$prefix.boot.log"
  if ! "${unrandomized[@]}" "$wine_dir/wine64" wineboot --init </dev/null >"$boot_log" 2>&1 9>&-; then
    echo "wine-run: wineboot failed for $prefix, see $boot_log" >&2
    exit 2
  fi
  # wineboot hands the rest of the set-up to the wine server; wait until it has written it all.
  "$wine_dir/wineserver64" -w </dev/null >>"$boot_log" 2>&1 9>&- || true
  if [[ ! -d "$prefix/drive_c/windows/system32" ]]; then
    echo "wine-run: $prefix has no drive_c/windows/system32 after wineboot, see $boot_log" >&2
    exit 2
  fi
  touch "$ready_mark"
fi

system32="$prefix/drive_c/windows/system32"
for dll in "${system_dlls[@]}"; do
  [[ -f "$dll" ]] || continue
  target="$system32/$(basename "$dll")"
  if ! cmp -s "$dll" "$target"; then
    # A rename leaves programs that still have the old copy loaded undisturbed.
    cp -f "$dll" "$target.new.$$"
    mv -f "$target.new.$$" "$target"
  fi
done

# A wine server that a test started would keep that test's output pipe open until it exits, and
# ctest would wait for it. So the server and the session's service processes are started here,
# away from the caller's pipes, and stay for a while after the last program ends. The server
# answers 0 only when it was not running yet.
if "$wine_dir/wineserver64" -p30 </dev/null >/dev/null 2>&1 9>&-; then
  "${unrandomized[@]}" "$wine_dir/wine64" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
fi

flock -u 9
exec 9>&-

[[ $init_only -eq 0 ]] || exit 0

# The program runs as a child so that an abnormal end can be named: a program that dies inside
# Wine may print nothing at all. A stop request from ctest is passed on to it. Its output is kept
# in files and passed on when it ends. Wine says why a start failed on the error classes of its
# "module" (the loader) and "virtual" (the address space) debug channels, which alone are
# switched on for the program; their lines are kept apart from the program's stderr and shown
# only when the program fails.
#
# An exit status that comes from Wine's loader is the low byte of an NTSTATUS:
#   53  STATUS_DLL_NOT_FOUND (0xC0000135): a DLL that the program imports was not found.
#   57  STATUS_ENTRYPOINT_NOT_FOUND (0xC0000139): a DLL lacks a function that the program imports.
# Two failures are Wine's own rather than the program's, both before any DLL of the program ran:
# the loader could not initialise the system DLLs ("Initializing system dll for ... failed"), or
# the shared user data's address was taken ("failed to map the shared user data"). Only such a
# start is tried once more; a program that failed in any other way, silently or not, is reported
# as it ended.
explain_status() {
  local program="$1" status="$2"
  case "$status" in
    53) echo "wine-run: $program ended with status 53 (STATUS_DLL_NOT_FOUND): a DLL that it imports was not" \
             "found, as the loader's line above names. Check that libostrel.dll is beside the program or on" \
             "PATH (which WINEPATH extends), and any other DLL it imports beside it or in the prefix's system32" \
             "(--system-dll)." ;;
    57) echo "wine-run: $program ended with status 57 (STATUS_ENTRYPOINT_NOT_FOUND): a DLL beside it or on PATH" \
             "(WINEPATH) lacks a function that it imports, most likely an older libostrel.dll." ;;
    *) echo "wine-run: $program ended with status $status" ;;
  esac
}

run_dir="$(mktemp -d)"
trap 'rm -rf "$run_dir"' EXIT
child=""
trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null || true' TERM INT HUP
program="$(basename "$1")"
status=0
for attempt in 1 2; do
  WINEDEBUG=-all,err+module,err+virtual "${unrandomized[@]}" "$wine_dir/wine64" "$@" <&0 >"$run_dir/out" \
    2>"$run_dir/all-err" &
  child=$!
  status=0
  wait "$child" || status=$?
  while kill -0 "$child" 2>/dev/null; do
    status=0
    wait "$child" || status=$?
  done
  # Wine's debug lines begin with the thread id in hex, if any, and the class:
  # "0118:err:module:...", "err:virtual:..." (before the first thread has its id).
  wine_line='^([0-9a-f]{4,}:)?err:(module|virtual):'
  grep -E "$wine_line" "$run_dir/all-err" >"$run_dir/wine" || true
  grep -vE "$wine_line" "$run_dir/all-err" >"$run_dir/err" || true
  cat "$run_dir/out"
  cat "$run_dir/err" >&2
  if [[ $status -ne 0 && $attempt -eq 1 ]]; then
    if grep -q ' Initializing system dll for ' "$run_dir/wine"; then
      echo "wine-run: Wine could not start $program (its system DLLs did not initialise); starting it once more" >&2
      continue
    fi
    if grep -q 'failed to map the shared user data' "$run_dir/wine"; then
      echo "wine-run: Wine could not start $program (the address of its shared user data was taken before it" \
           "ran); starting it once more" >&2
      continue
    fi
  fi
  break
done
if [[ $status -ne 0 ]]; then
  sed -E 's/^([0-9a-f]*:)?err:module:[A-Za-z_]* /wine-run: Wine'"'"'s loader: /; s/^([0-9a-f]*:)?err:virtual:[A-Za-z_]* /wine-run: Wine: /' \
    "$run_dir/wine" >&2
  explain_status "$program" "$status" >&2
fi
exit "$status"
