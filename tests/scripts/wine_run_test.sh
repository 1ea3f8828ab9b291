#!/usr/bin/env bash
# The Wine runner's account of a failed start: which statuses it explains and which start it tries
# once more. A stand-in wine64 plays each case from a plan; given a program built for Windows whose
# libostrel.dll is absent, the real Wine shows the missing-DLL case as a user meets it.
#
#   wine_run_test.sh WINE_RUN WORK_DIR [PROGRAM_EXE REAL_PREFIX]
set -uo pipefail

wine_run="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/fake-wine" "$work/prefix/drive_c/windows/system32"
touch "$work/prefix/.libostrel-prefix-ready"  # the runner then boots nothing

# Start N of the stand-in follows line N of the plan: status|stdout|stderr.
cat >"$work/fake-wine/wine64" <<'FAKE'
#!/usr/bin/env bash
# The process's personality, to show how the runner started it.
[[ -z "${FAKE_WINE_PERSONALITY:-}" ]] || cat /proc/self/personality >"$FAKE_WINE_PERSONALITY"
starts=$(( $(cat "$FAKE_WINE_STARTS" 2>/dev/null || echo 0) + 1 ))
echo "$starts" >"$FAKE_WINE_STARTS"
IFS='|' read -r status out err < <(sed -n "${starts}p" "$FAKE_WINE_PLAN")
[[ -z "$out" ]] || echo "$out"
[[ -z "$err" ]] || echo "$err" >&2
exit "${status:-0}"
FAKE
# The server counts as running, so the runner starts no session for it.
printf '#!/bin/sh\nexit 1\n' >"$work/fake-wine/wineserver64"
chmod +x "$work/fake-wine/wine64" "$work/fake-wine/wineserver64"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

missing_dll='0118:err:module:import_dll Library libostrel.dll (which is needed by L"Z:\\w\\host.exe") not found'
system_dll='0100:err:module:LdrInitializeThunk Initializing system dll for L"Z:\\w\\host.exe" failed, status c0000142'
shared_user_data='err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018'
# name ; plan (starts separated by ^) ; status ; starts ; stdout ; stderr must match ; stderr must not match
cases=(
  "a program that printed nothing and failed is not retried;1||;1;1;;ended with status 1;once more"
  "a missing DLL is named and explained, not retried;53||$missing_dll;53;1;;Wine's loader: Library libostrel.dll .*not found.*STATUS_DLL_NOT_FOUND.*beside the program;once more"
  "a missing entry point is explained;57||;57;1;;STATUS_ENTRYPOINT_NOT_FOUND;once more"
  "Wine's own start-up failure is tried once more;66||$system_dll^0|ready|;0;2;ready;system DLLs did not initialise; starting it once more;ended with status"
  "and only once;66||$system_dll^66||$system_dll;66;2;;starting it once more.*ended with status 66;"
  "a taken shared user data address is named and tried once more;1||$shared_user_data^0|ready|;0;2;ready;shared user data was taken before it ran\); starting it once more;ended with status"
  "and only once, naming it;1||$shared_user_data^1||$shared_user_data;1;2;;once more.*Wine: wine: failed to map the shared user data.*ended with status 1;"
  "the loader's lines stay hidden when the program succeeds;0|ready|$missing_dll;0;1;ready;^$;"
  "the program's own stderr is passed on;0|ready|a line of the program's own;0;1;ready;^a line of the program's own$;"
)
for entry in "${cases[@]}"; do
  IFS=';' read -r name plan want_status want_starts want_out want_err avoid_err <<<"$entry"
  tr '^' '\n' <<<"$plan" >"$work/plan"
  rm -f "$work/starts"
  FAKE_WINE_PLAN="$work/plan" FAKE_WINE_STARTS="$work/starts" LIBOSTREL_WINE_DIR="$work/fake-wine" \
    bash "$wine_run" --prefix "$work/prefix" host.exe </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  starts="$(cat "$work/starts")"
  out="$(cat "$work/stdout")"
  err="$(tr '\n' ' ' <"$work/stderr" | sed 's/ $//')"
  [[ $status -eq $want_status ]] || fail "$name: status $status, wanted $want_status"
  [[ $starts -eq $want_starts ]] || fail "$name: $starts starts, wanted $want_starts"
  [[ "$out" == "$want_out" ]] || fail "$name: stdout '$out', wanted '$want_out'"
  [[ "$err" =~ $want_err ]] || fail "$name: stderr '$err' does not match '$want_err'"
  [[ -z "$avoid_err" || ! "$err" =~ $avoid_err ]] || fail "$name: stderr '$err' matches '$avoid_err'"
  echo "case: $name"
done

# Wine runs without address-space randomisation (ADDR_NO_RANDOMIZE, 0x0040000), which keeps the
# shared user data's address free where Wine has no preloader to reserve it.
if command -v setarch >/dev/null 2>&1; then
  printf '0||\n' >"$work/plan"
  rm -f "$work/starts"
  FAKE_WINE_PLAN="$work/plan" FAKE_WINE_STARTS="$work/starts" FAKE_WINE_PERSONALITY="$work/personality" \
    LIBOSTREL_WINE_DIR="$work/fake-wine" bash "$wine_run" --prefix "$work/prefix" host.exe </dev/null >/dev/null 2>&1
  personality="$(cat "$work/personality" 2>/dev/null || echo 0)"
  (( (16#$personality & 16#0040000) != 0 )) || fail "the program ran with personality $personality, randomised"
  echo "case: the program runs without address-space randomisation"
fi

# The real thing: a program copied alone into a folder of its own, without libostrel.dll.
if [[ $# -ge 4 ]]; then
  mkdir -p "$work/alone"
  cp "$3" "$work/alone/"
  bash "$wine_run" --prefix "$4" "$work/alone/$(basename "$3")" </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  err="$(tr '\n' ' ' <"$work/stderr")"
  [[ $status -eq 53 ]] || fail "a program without libostrel.dll: status $status, wanted 53"
  [[ "$err" =~ "Wine's loader: Library libostrel.dll" ]] || fail "the real loader's line names no libostrel.dll: '$err'"
  [[ ! "$err" =~ "once more" ]] || fail "a program without libostrel.dll was started twice: '$err'"
  [[ ! -s "$work/stdout" ]] || fail "the loader's lines reached stdout"
  echo "case: the real Wine meets a program without libostrel.dll"
fi

# The real Wine meets a process whose shared user data's address is taken: without a word on the
# err:virtual channel that would be a bare status 1, which is how it showed in the test command.
if [[ $# -ge 4 ]] && command -v cc >/dev/null 2>&1; then
  cc -shared -fPIC -o "$work/occupy.so" "$(dirname "${BASH_SOURCE[0]}")/occupy_shared_user_data.c"
  LD_PRELOAD="$work/occupy.so" bash "$wine_run" --prefix "$4" "$3" </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  err="$(tr '\n' ' ' <"$work/stderr")"
  [[ $status -eq 1 ]] || fail "a taken shared user data address: status $status, wanted 1"
  [[ "$err" =~ "starting it once more".*"Wine: wine: failed to map the shared user data" ]] ||
    fail "the real Wine's failure to map the shared user data was not named: '$err'"
  echo "case: the real Wine meets a taken shared user data address"
fi

if [[ $failures -ne 0 ]]; then
  echo "wine_run_test: $failures checks failed"
  exit 1
fi
echo "wine_run_test: all cases passed"
