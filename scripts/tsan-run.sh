#!/usr/bin/env bash
# Runs a command with the address layout ThreadSanitizer needs.
#
#   tsan-run.sh COMMAND [ARGS...]
#
# ThreadSanitizer's shadow memory needs a fixed address layout, which some kernels' address-space
# randomisation breaks. The command, and every process it starts, runs without randomisation
# where the kernel lets setarch turn it off, and as it is elsewhere.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$@"
fi
exec "$@"
