#!/usr/bin/env bash
# Checks a systemd unit with systemd's own tools: `systemd-analyze verify` finds no fault, and
# `systemd-analyze security` rates its exposure at most 2.5 ("OK"). Usage:
#   check-unit.sh UNIT [EXECUTABLE]
# With EXECUTABLE, a copy of the unit whose ExecStart runs that file is checked (verify wants the
# program to exist), e.g. the built bridge before it is installed. Exits 77 (skipped) where
# systemd-analyze is missing.
set -euo pipefail

unit=$1
executable=${2:-}
if ! command -v systemd-analyze >/dev/null; then
  echo "check-unit: systemd-analyze not found; skipped" >&2
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy="$scratch/$(basename "$unit" .in)"
if [ -n "$executable" ]; then
  sed -E "s#^ExecStart=[^ ]+#ExecStart=$executable#" "$unit" >"$copy"
else
  cp "$unit" "$copy"
fi

# The manual page is looked for only where the unit is installed with its package.
man=no
[ -z "$executable" ] && man=yes
# verify only warns about a line it cannot parse and ignores it; here every word it says is a fault.
if ! verdict=$(systemd-analyze verify --man="$man" "$copy" 2>&1) || [ -n "$verdict" ]; then
  echo "$verdict" >&2
  echo "check-unit: systemd-analyze verify found faults" >&2
  exit 1
fi
# The threshold is in tenths: 25 is an exposure of 2.5.
if ! report=$(systemd-analyze security --offline=true --threshold=25 "$copy" 2>&1); then
  echo "$report" | grep -v '✓' >&2
  echo "check-unit: exposure above 2.5" >&2
  exit 1
fi
echo "$report" | tail -1
