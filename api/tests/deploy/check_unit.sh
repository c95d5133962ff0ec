#!/usr/bin/env bash
# Checks the systemd unit: `systemd-analyze verify` finds nothing to report (unknown keys and
# bad values are only warnings there, so any output fails), the flag the unit starts the
# binary with is one the binary knows, and the sandbox keeps its exposure score.
# Usage: check_unit.sh UNIT BINARY
set -euo pipefail
unit=$1 binary=$2
max_exposure=2.0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The unit names the installed binary; verify a copy that names the built one.
sed "s#^ExecStart=/usr/bin/stavora-api-new #ExecStart=$binary #" "$unit" \
  > "$work/stavora-api-new.service"
grep -q "^ExecStart=$binary " "$work/stavora-api-new.service" \
  || { echo "ExecStart does not start /usr/bin/stavora-api-new" >&2; exit 1; }
if ! report=$(systemd-analyze verify --man=no "$work/stavora-api-new.service" 2>&1) \
   || [ -n "$report" ]; then
  echo "systemd-analyze verify:" >&2
  echo "$report" >&2
  exit 1
fi

flags=$(sed -n 's#^ExecStart=/usr/bin/stavora-api-new ##p' "$unit")
help=$("$binary" --help)
for flag in $flags; do
  grep -qE -- "(^|[ ,])$flag( |,|$)" <<<"$help" \
    || { echo "the binary has no flag $flag" >&2; exit 1; }
done

exposure=$(systemd-analyze security --offline=yes --no-pager "$work/stavora-api-new.service" \
  | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || { echo "no exposure score from systemd-analyze security" >&2; exit 1; }
echo "exposure $exposure"
awk -v got="$exposure" -v max="$max_exposure" 'BEGIN { exit !(got <= max) }' \
  || { echo "exposure $exposure is above $max_exposure" >&2; exit 1; }
