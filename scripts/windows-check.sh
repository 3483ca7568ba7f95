#!/usr/bin/env bash
# Checks the hardening of the Windows build's executable from its PE header:
# a PE32+ image, relocatable (a .reloc section, relocations not stripped),
# at a high-entropy random base (DYNAMIC_BASE, HIGH_ENTROPY_VA), with DEP
# (NX_COMPAT), and no section both writable and executable.
#   bash scripts/windows-check.sh [BUILD]   (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
exe=$build/bin/pexo-runtime-manager.exe
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
[ -f "$exe" ] || { echo "windows-check: $exe is missing" >&2; exit 1; }

failures=0
fail() {
  echo "windows-check: FAIL $1" >&2
  failures=$((failures + 1))
}
pass() { echo "windows-check: ok   $1"; }

kind=$(file -b "$exe")
case "$kind" in
  "PE32+ executable"*x86-64*) pass "PE32+ x86-64 executable ($kind)" ;;
  *) fail "not a PE32+ x86-64 executable: $kind" ;;
esac

header=$("$objdump" -p "$exe")
dll=$(awk '$1 == "DllCharacteristics" { print $2 }' <<<"$header")
[ -n "$dll" ] || fail "no DllCharacteristics in the PE header"
dll=$((16#${dll:-0}))
for flag in "0x20 HIGH_ENTROPY_VA" "0x40 DYNAMIC_BASE" "0x100 NX_COMPAT"; do
  read -r bit name <<<"$flag"
  if (( dll & bit )); then pass "DllCharacteristics has $name"; else fail "DllCharacteristics lacks $name"; fi
done

characteristics=$(awk '$1 == "Characteristics" && $2 ~ /^0x[0-9a-fA-F]+$/ { print $2; exit }' <<<"$header")
if [ -z "$characteristics" ] || (( characteristics & 0x1 )); then
  fail "relocations stripped (Characteristics $characteristics): the image cannot move"
else
  pass "relocations kept (Characteristics $characteristics)"
fi

sections=$("$objdump" -h "$exe")
if grep -q '^ *[0-9]\+ \.reloc ' <<<"$sections"; then pass "a .reloc section"; else fail "no .reloc section"; fi
# objdump prints a section's flags on the line after its name: CODE marks an
# executable one, READONLY one without write access.
wx=$(awk '/^ *[0-9]+ / { name = $2; next } name != "" && /CODE/ && !/READONLY/ { print name } { name = "" }' \
  <<<"$sections")
if [ -n "$wx" ]; then fail "writable and executable sections: $wx"; else pass "no section writable and executable"; fi

if [ "$failures" -ne 0 ]; then
  echo "windows-check: $failures failed" >&2
  exit 1
fi
echo "windows-check: $exe passes"
