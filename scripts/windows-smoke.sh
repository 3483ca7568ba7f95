#!/usr/bin/env bash
# Runs the Windows build's executable under Wine (Debian's wine64): the
# version word prints the product line of this tree's version, and a path
# that is not there fails with the native Win32 error (3, path not found).
# Without wine64 it says so and exits 77 (skipped).
#   bash scripts/windows-smoke.sh [BUILD]   (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
exe=$build/bin/pexo-runtime-manager.exe
[ -f "$exe" ] || { echo "windows-smoke: $exe is missing" >&2; exit 1; }
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if [ -z "$wine" ]; then
  echo "windows-smoke: skipped: wine64 is not installed"
  exit 77
fi
# A private prefix beside the build, made on first use.
export WINEPREFIX=$(pwd)/$build/wine-prefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"

version=$(sed -n 's/.*kManagerVersion = "\(.*\)";/\1/p' rozoriz/cmd/pexo-runtime-manager/version.cc)
want="Pexo Rozoriz Manager $version"
got=$("$wine" "$exe" version 2>/dev/null | tr -d '\r')
if [ "$got" != "$want" ]; then
  echo "windows-smoke: FAIL version printed '$got', want '$want'" >&2
  exit 1
fi
echo "windows-smoke: ok   version: $got"

set +e
out=$("$wine" "$exe" status --config 'C:\pexo-smoke-missing\enrollment.json' 2>&1 >/dev/null | tr -d '\r')
rc=$?
set -e
if [ "$rc" -ne 1 ] || [[ "$out" != *"cannot find the path specified"* ]]; then
  echo "windows-smoke: FAIL a missing enrollment gave exit $rc and '$out'" >&2
  exit 1
fi
echo "windows-smoke: ok   a missing enrollment: $out"
echo "windows-smoke: 2 passed, 0 failed"
