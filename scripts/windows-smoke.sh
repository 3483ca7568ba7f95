#!/usr/bin/env bash
# Runs the Windows build's executable under Wine (Debian's wine64): the
# version word prints the product line of this tree's version, a path that
# is not there fails with the native Win32 error (3, path not found), and,
# given the Linux build's programs (for pexo-pkgbuild), `verify` and `stage`
# of a signed package under a development enrollment answer verified and
# staged while a package with a flipped signature is refused; with
# pexo-winhost and the Linux executable too, the same words on the emulated
# host give the same answers, the same release files and the same refusals.
# The checks of the native seam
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
  # Staging wants the backend and the selected Web host beside the pages;
  # they are never run here.
  mkdir -p "$work/payload/web" "$work/payload/bin" "$work/packages"
  "$linux_bin/pexo-pkgbuild" keygen "$work/company.pem" "$work/company.pub" >/dev/null
  printf '<html><body>smoke</body></html>' >"$work/payload/web/index.html"
  printf 'MZ smoke backend' >"$work/payload/bin/pexo-rozoriz.exe"
  printf 'MZ smoke web host' >"$work/payload/bin/pexo-webview.exe"
  for variant in none flipped-signature; do
    "$linux_bin/pexo-pkgbuild" build --format 4 --dir "$work/payload" --key "$work/company.pem" \
      --out "$work/packages/$variant.pexopkg" --project smoke-project --profile panel-1 --key-id company-key-1 \
      --build-id smoke-1 --variant "$variant" >/dev/null
  done
  python3 - "$work/company.pub" "$work/enrollment.json" <<'PY'
import json, sys
root = "C:\\ProgramData\\PexoSmoke\\"
json.dump({"formatVersion": 1, "mode": "development", "projectId": "smoke-project", "profileId": "panel-1",
           "stateRoot": root + "state", "releaseRoot": root + "releases", "rozorizDataRoot": root + "rozoriz\\data",
           "inbox": root + "inbox", "platform": "windows-amd64",
           "trustedKeys": {"company-key-1": open(sys.argv[1]).read()}, "backendProtocols": ["3.11"],
           "nativeProtocols": [], "backupDays": 14}, open(sys.argv[2], "w"), indent=2)
PY
  # The same enrollment and packages, byte for byte, at C:\ProgramData\PexoSmoke
  # of a host whose drive C is the directory given.
  lay_out() {
    mkdir -p "$1/config" "$1/state/cache"
    cp "$work/enrollment.json" "$1/config/"
    cp "$work/packages/"*.pexopkg "$1/"
  }
  # The release's files: relative path and SHA-256, sorted.
  release_files() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
    printf '%s %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$f"; done); }
  release_name() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])["release"]["name"])' "$1"; }
  config='C:\ProgramData\PexoSmoke\config\enrollment.json'
  package() { printf 'C:\\ProgramData\\PexoSmoke\\%s.pexopkg' "$1"; }
  # word PACKAGE under Wine: the answer (stdout), the refusal (stderr), the exit status.
  wine_word() {
    set +e
    run "$exe" "$1" --config "$config" --package "$(package "$2")" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    out=$(tr -d '\r' <"$work/out")
    err=$(tr -d '\r' <"$work/err")
  }
  lay_out "$pexo"

  wine_word verify none
  if [ "$rc" -ne 0 ] || [[ "$out" != *'"projectId":"smoke-project"'* || "$out" != *'"verified":true}' ]]; then
    echo "windows-smoke: FAIL verify of a signed package: exit $rc, '$out' '$err'" >&2
    exit 1
  fi
  wine_verify=$out
  echo "windows-smoke: ok   verify of a signed package: verified"
  wine_word stage none
  if [ "$rc" -ne 0 ] || [[ "$out" != *'"staged":true}' ]] || [ -n "$(ls -A "$pexo/state/cache")" ]; then
    echo "windows-smoke: FAIL stage of a signed package: exit $rc, '$out' '$err'" >&2
    exit 1
  fi
  wine_stage=$out
  wine_release=$(release_files "$pexo/releases/$(release_name "$out")")
  echo "windows-smoke: ok   stage of a signed package: release $(release_name "$out"), $(wc -l <<<"$wine_release") files"
  declare -A wine_refused
  for word in verify stage; do
    wine_word "$word" flipped-signature
    if [ "$rc" -ne 1 ] || [ -n "$out" ] || [[ "$err" != *'"error"'* ]] || [ -n "$(ls -A "$pexo/state/cache")" ] ||
      [ "$(ls "$pexo/releases")" != "$(release_name "$wine_stage")" ]; then
      echo "windows-smoke: FAIL $word of a flipped signature gave exit $rc, '$out' '$err'" >&2
      exit 1
    fi
    wine_refused[$word]=$err
    echo "windows-smoke: ok   $word of a flipped signature is refused: $err"
  done
  passed=6

  # The same words on the emulated host, run by the Linux build of the
  # program as an elevated administrator (as Wine's user is), compared with
  # Wine's: the answers byte for byte (they carry no path, time or random
  # id: the release's name derives from the manifest's digest, the times
  # are the package's), the release's files, and the refusals.
  manager=$linux_bin/pexo-runtime-manager.exe
  if [ -x "$linux_bin/pexo-winhost" ] && [ -x "$manager" ]; then
    host=$work/host
    "$linux_bin/pexo-winhost" create "$host" >/dev/null
    emu=$("$linux_bin/pexo-winhost" path "$host" 'C:\ProgramData')/PexoSmoke
    lay_out "$emu"
    emu_word() {
      set +e
      "$linux_bin/pexo-winhost" run-as "$host" admin -- "$manager" "$1" --config "$config" \
        --package "$(package "$2")" >"$work/out" 2>"$work/err"
      rc=$?
      set -e
      out=$(cat "$work/out")
      err=$(cat "$work/err")
    }
    same() {
      if [ "$2" != "$3" ]; then
        echo "windows-smoke: FAIL $1 differs between Wine and the emulated host:" >&2
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
        exit 1
      fi
    }
    emu_word verify none
    [ "$rc" -eq 0 ] || { echo "windows-smoke: FAIL verify on the emulated host: exit $rc, '$err'" >&2; exit 1; }
    same "the verify answer" "$wine_verify" "$out"
    emu_word stage none
    [ "$rc" -eq 0 ] || { echo "windows-smoke: FAIL stage on the emulated host: exit $rc, '$err'" >&2; exit 1; }
    same "the stage answer" "$wine_stage" "$out"
    same "the release's files" "$wine_release" "$(release_files "$emu/releases/$(release_name "$out")")"
    for word in verify stage; do
      emu_word "$word" flipped-signature
      [ "$rc" -eq 1 ] || { echo "windows-smoke: FAIL $word of a flipped signature on the emulated host: exit $rc" >&2; exit 1; }
      same "the refusal of $word" "${wine_refused[$word]}" "$err"
    done
    echo "windows-smoke: ok   the emulated host answers the same: verify, stage, $(wc -l <<<"$wine_release") release files, both refusals"
    passed=7
  else
    echo "windows-smoke: no $linux_bin/pexo-winhost or $manager: no comparison with the emulated host"
  fi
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
