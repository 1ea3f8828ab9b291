#!/usr/bin/env bash
# Runs the shell commands of the tutorial for one leg, exactly as printed, from the root of a fresh
# copy of the sources, and checks that the program it builds registers its device.
#
#   run_tutorial.sh Linux|Windows DOC SOURCE_ROOT WORK_DIR
#
# The commands are the lines of the page's ```sh blocks. Inside a block, a line "# Linux" or
# "# Windows" starts the commands of that leg; lines before either belong to both.
set -euo pipefail

leg="$1"
doc="$2"
source_root="$3"
work="$4"

script="$(awk -v leg="$leg" '
  /^```sh$/ { in_block = 1; current = "both"; next }
  /^```/    { in_block = 0; next }
  !in_block { next }
  /^# (Linux|Windows)$/ { current = $2; next }
  current == "both" || current == leg { print }
' "$doc")"
if [[ -z "$script" ]]; then
  echo "run_tutorial: $doc has no commands for $leg" >&2
  exit 1
fi

# A fresh copy, as a clone would be: the sources without any build folder.
rm -rf "$work"
mkdir -p "$work/repo"
tar -C "$source_root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/repo" -xf -

echo "run_tutorial: the $leg commands of $(basename "$doc"):"
echo "$script" | sed 's/^/    /'
cd "$work/repo"
# Wine prefixes that the commands made keep a wine server for a while; none outlives the test.
stop_wine_servers() {
  local prefix
  for prefix in build/*/wineprefix; do
    [[ -d "$prefix" ]] && bash scripts/wine-run.sh --prefix "$prefix" --stop-server
  done
  return 0
}
trap stop_wine_servers EXIT
output="$(bash -euo pipefail -c "$script" 2>&1)" || {
  status=$?
  echo "$output"
  echo "run_tutorial: the $leg commands failed with status $status" >&2
  exit 1
}
echo "$output" | tail -n 20
# Windows programs end their lines with CR LF.
if ! tr -d '\r' <<<"$output" | grep -qx 'register: status 0'; then
  echo "run_tutorial: the program of the $leg commands did not register its device" >&2
  exit 1
fi
echo "run_tutorial: every $leg command worked as printed"
