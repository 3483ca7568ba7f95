#!/usr/bin/env bash
# Runs the Windows build's executable under Wine (Debian's wine64): the
# version word prints the product line of this tree's version, a path that
# is not there fails with the native Win32 error (3, path not found), and,
# given the Linux build's programs (for pexo-pkgbuild), `verify` of a
# signed package under a development enrollment answers verified while a
# package with a flipped signature is refused. The checks of the native seam
# (core/platform/windows/testing/seam_probe.cc) are compiled here against
# the build's archives, outside the product build, and run too. Without
# wine64 it says so and exits 77 (skipped).
#   bash scripts/windows-smoke.sh [BUILD [LINUX_BIN]]   (default: build-windows build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
linux_bin=${2:-build/bin}
exe=$build/bin/pexo-runtime-manager.exe
[ -f "$exe" ] || { echo "windows-smoke: $exe is missing" >&2; exit 1; }
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
if [ -z "$wine" ]; then
  echo "windows-smoke: skipped: wine64 is not installed"
  exit 77
fi
# A private prefix beside the build, made on first use, with Wine's null
# display driver (windows without a display); the setting takes effect once
# the prefix's server has ended.
export WINEPREFIX=$(pwd)/$build/wine-prefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
server=$(command -v wineserver || true)
[ -n "$server" ] || server=/usr/lib/wine/wineserver64
if [ ! -f "$WINEPREFIX/.pexo-null-display" ]; then
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  # A program that crashes ends instead of waiting in Wine's debugger.
  "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
    >/dev/null 2>&1
  "$server" -w
  touch "$WINEPREFIX/.pexo-null-display"
fi
# Every run is bounded: a hung program fails the smoke instead of holding it.
run() { timeout 600 "$wine" "$@"; }

version=$(sed -n 's/.*kManagerVersion = "\(.*\)";/\1/p' rozoriz/cmd/pexo-runtime-manager/version.cc)
want="Pexo Rozoriz Manager $version"
got=$(run "$exe" version 2>/dev/null | tr -d '\r')
if [ "$got" != "$want" ]; then
  echo "windows-smoke: FAIL version printed '$got', want '$want'" >&2
  exit 1
fi
echo "windows-smoke: ok   version: $got"

set +e
out=$(run "$exe" status --config 'C:\pexo-smoke-missing\enrollment.json' 2>&1 >/dev/null | tr -d '\r')
rc=$?
set -e
if [ "$rc" -ne 1 ] || [[ "$out" != *"cannot find the path specified"* ]]; then
  echo "windows-smoke: FAIL a missing enrollment gave exit $rc and '$out'" >&2
  exit 1
fi
echo "windows-smoke: ok   a missing enrollment: $out"
passed=2

if [ -x "$linux_bin/pexo-pkgbuild" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  pexo=$WINEPREFIX/drive_c/ProgramData/PexoSmoke
  rm -rf "$pexo"
  mkdir -p "$pexo/config" "$pexo/state/cache" "$work/payload/web"
  "$linux_bin/pexo-pkgbuild" keygen "$work/company.pem" "$work/company.pub" >/dev/null
  printf '<html><body>smoke</body></html>' >"$work/payload/web/index.html"
  for variant in none flipped-signature; do
    "$linux_bin/pexo-pkgbuild" build --format 4 --dir "$work/payload" --key "$work/company.pem" \
      --out "$pexo/$variant.pexopkg" --project smoke-project --profile panel-1 --key-id company-key-1 \
      --build-id smoke-1 --variant "$variant" >/dev/null
  done
  python3 - "$work/company.pub" "$pexo/config/enrollment.json" <<'PY'
import json, sys
root = "C:\\ProgramData\\PexoSmoke\\"
json.dump({"formatVersion": 1, "mode": "development", "projectId": "smoke-project", "profileId": "panel-1",
           "stateRoot": root + "state", "releaseRoot": root + "releases", "rozorizDataRoot": root + "rozoriz\\data",
           "inbox": root + "inbox", "platform": "windows-amd64",
           "trustedKeys": {"company-key-1": open(sys.argv[1]).read()}, "backendProtocols": ["1"],
           "nativeProtocols": [], "backupDays": 14}, open(sys.argv[2], "w"), indent=2)
PY
  config='C:\ProgramData\PexoSmoke\config\enrollment.json'
  out=$(run "$exe" verify --config "$config" --package 'C:\ProgramData\PexoSmoke\none.pexopkg' 2>&1 | tr -d '\r')
  if [[ "$out" != *'"projectId":"smoke-project"'* || "$out" != *'"verified":true}' ]]; then
    echo "windows-smoke: FAIL verify of a signed package: $out" >&2
    exit 1
  fi
  echo "windows-smoke: ok   verify of a signed package: verified"
  set +e
  out=$(run "$exe" verify --config "$config" --package 'C:\ProgramData\PexoSmoke\flipped-signature.pexopkg' \
    2>&1 | tr -d '\r')
  rc=$?
  set -e
  if [ "$rc" -ne 1 ] || [[ "$out" == *'"verified":true'* ]] || [ -n "$(ls -A "$pexo/state/cache")" ]; then
    echo "windows-smoke: FAIL a flipped signature gave exit $rc and '$out'" >&2
    exit 1
  fi
  echo "windows-smoke: ok   a flipped signature is refused: $out"
  passed=4
else
  echo "windows-smoke: no $linux_bin/pexo-pkgbuild: verify not tried"
fi

# The native seam's own checks.
deps=$(sed -n 's/^PEXO_WINDOWS_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")
probe=$build/seam-probe.exe
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -I. -o "$probe" core/platform/windows/testing/seam_probe.cc \
  -Wl,--whole-archive "$build/core/platform/windows/libpexo_platform_windows.a" -Wl,--no-whole-archive \
  "$build/core/platform/libpexo_platform.a" "$build/core/json/libpexo_json.a" "$build/core/base/libpexo_base.a" \
  "$deps/lib/libcrypto.a" -lntdll -lwintrust -luser32 -luserenv -ladvapi32 -lshell32 -lole32 -luuid -lws2_32 -lcrypt32 -lbcrypt -static
rm -rf "$WINEPREFIX/drive_c/pexo-seam-probe"
if ! out=$(run "$probe" 'C:\pexo-seam-probe' 2>&1 | tr -d '\r'); then
  echo "$out" >&2
  echo "windows-smoke: FAIL the native seam's checks" >&2
  exit 1
fi
echo "windows-smoke: ok   the native seam's checks: $(tail -1 <<<"$out")"
passed=$((passed + 1))
echo "windows-smoke: $passed passed, 0 failed"
