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

wine_dir=/usr/lib/wine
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
  if ! "$wine_dir/wine64" wineboot --init </dev/null >"$boot_log" 2>&1 9>&-; then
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
  "$wine_dir/wine64" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
fi

flock -u 9
exec 9>&-

[[ $init_only -eq 0 ]] || exit 0

# The program runs as a child so that an abnormal end can be named: a program that dies inside
# Wine may print nothing at all. A stop request from ctest is passed on to it. Its output is
# kept in files and passed on when it ends, so that a start that failed inside Wine before the
# program printed anything (seen rarely with many programs starting at once) can be told apart
# and tried once more; a program that printed anything is never run again.
run_dir="$(mktemp -d)"
trap 'rm -rf "$run_dir"' EXIT
child=""
trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null || true' TERM INT HUP
status=0
for attempt in 1 2; do
  "$wine_dir/wine64" "$@" <&0 >"$run_dir/out" 2>"$run_dir/err" &
  child=$!
  status=0
  wait "$child" || status=$?
  while kill -0 "$child" 2>/dev/null; do
    status=0
    wait "$child" || status=$?
  done
  cat "$run_dir/out"
  cat "$run_dir/err" >&2
  if [[ $status -eq 0 || $attempt -eq 2 || -s "$run_dir/out" || -s "$run_dir/err" ]]; then
    break
  fi
  echo "wine-run: $(basename "$1") ended with status $status before printing anything; starting it once more" >&2
done
if [[ $status -ne 0 ]]; then
  echo "wine-run: $(basename "$1") ended with status $status" >&2
fi
exit "$status"
