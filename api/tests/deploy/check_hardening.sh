#!/usr/bin/env bash
# Checks that an executable carries Debian's default hardening, as `hardening-check` reads
# it from the ELF file (stripped binaries included):
# - position-independent executable (type DYN with the PIE flag);
# - RELRO (a GNU_RELRO segment) and BIND_NOW (relocations bound at start);
# - stack protector (it calls __stack_chk_fail);
# - fortified C library calls (it calls at least one __*_chk function).
# Stack clash and control-flow protection leave no mark that can be read back: Debian 12's
# C start files carry no IBT/SHSTK property, so the linker drops the objects' marks.
# Usage: check_hardening.sh EXECUTABLE
set -euo pipefail
binary=$1
failures=()
fail() { failures+=("$1"); }

header=$(readelf --file-header "$binary")
dynamic=$(readelf --dynamic "$binary")
segments=$(readelf --program-headers "$binary")
symbols=$(readelf --dyn-syms --wide "$binary")

grep -q 'Type: *DYN' <<<"$header" && grep -q 'Flags: .*PIE' <<<"$dynamic" ||
  fail "not a position-independent executable (PIE)"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no RELRO segment"
grep -qE '\(BIND_NOW\)|Flags: .*\bNOW\b' <<<"$dynamic" || fail "no BIND_NOW"
grep -qE ' UND __stack_chk_fail(@|$)' <<<"$symbols" || fail "no stack protector (__stack_chk_fail)"
fortified=$(grep -oE ' UND __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -v __stack_chk_fail |
            tr -d ' @' | sed 's/^UND//' | sort -u | paste -sd' ' || true)
[ -n "$fortified" ] || fail "no fortified C library call (__*_chk)"

if [ ${#failures[@]} -gt 0 ]; then
  printf 'check_hardening: %s lacks hardening:\n' "$binary" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "$binary: PIE, RELRO, BIND_NOW, stack protector, fortified: $fortified"
