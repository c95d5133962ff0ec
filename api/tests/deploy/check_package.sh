#!/usr/bin/env bash
# Checks the Debian package that scripts/package builds: its control fields, that it holds
# exactly the expected files, that its maintainer scripts are the three shipped ones and
# parse, that its binary carries the default hardening, and that lintian reports nothing
# (warnings included).
# Usage: check_package.sh PACKAGE.deb
set -euo pipefail
deb=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
fail() { echo "check_package: $*" >&2; exit 1; }

version=$(sed -n 's/^project(stavora_api_new VERSION \([0-9.]*\) .*/\1/p' "$root/api/CMakeLists.txt")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = stavora-api-new ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for library in libc6 libssl3 libnghttp2-14 libtcmalloc-minimal4 libboost-url1.81.0; do
  grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done

expected="./usr/bin/stavora-api-new
./usr/lib/systemd/system/stavora-api-new.service
./usr/share/doc/stavora-api-new/README.md
./usr/share/doc/stavora-api-new/changelog.gz
./usr/share/doc/stavora-api-new/copyright
./usr/share/doc/stavora-api-new/environment.example
./usr/share/man/man1/stavora-api-new.1.gz"
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$files" = "$expected" ] || fail "files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$files") || true)"
dpkg-deb --contents "$deb" | awk '$2 != "root/root" { exit 1 }' || fail "a file not owned by root"

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb --control "$deb" "$control"
scripts=$(cd "$control" && ls | grep -vx 'control\|md5sums' | sort | tr '\n' ' ')
[ "$scripts" = "postinst postrm prerm " ] || fail "maintainer scripts are: $scripts"
for script in postinst postrm prerm; do
  [ -x "$control/$script" ] || fail "$script is not executable"
  sh -n "$control/$script" || fail "$script does not parse"
  cmp -s "$control/$script" "$root/deploy/debian/$script" || fail "$script is not deploy/debian/$script"
done

contents=$(mktemp -d)
trap 'rm -rf "$control" "$contents"' EXIT
dpkg-deb --extract "$deb" "$contents"
"$root/api/tests/deploy/check_hardening.sh" "$contents/usr/bin/stavora-api-new" >/dev/null ||
  fail "the packaged binary lacks hardening"

lintian --allow-root --fail-on warning "$deb" || fail "lintian"
echo "package $deb: checked"
