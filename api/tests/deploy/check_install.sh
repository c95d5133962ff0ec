#!/usr/bin/env bash
# Installs the build under a prefix, as the README's `cmake --install build --prefix
# /usr/local` does (here a temporary prefix, which needs no root), and checks that the unit
# installed names the binary installed, which runs.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/stavora-api-new.service"
exec_start=$(grep '^ExecStart=' "$unit")
expected="ExecStart=$prefix/bin/stavora-api-new --systemd"
if [[ $exec_start != "$expected" ]]; then
  echo "the installed unit says: $exec_start; expected: $expected" >&2
  exit 1
fi
"$prefix/bin/stavora-api-new" --version
