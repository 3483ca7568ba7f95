#!/usr/bin/env bash
# The main job: installs packages, builds, creates a fresh emulated Windows
# host in a temporary folder, enrolls a development installation, builds a
# signed demo package, drops it in the inbox, stages it (twice: the second
# run finds the same release) and prints the offline status.
# Usage: scripts/demo.sh [build-directory]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "${PEXO_DEMO_SKIP_DEPS:-}" != 1 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target pexo-runtime-manager pexo-winhost pexo-pkgbuild
bin=$(cd "$build/bin" && pwd)

work=$(mktemp -d /tmp/pexo-demo.XXXXXX)
host=$work/host
"$bin/pexo-winhost" create "$host" >/dev/null
echo "emulated host: $host"
manager() { "$bin/pexo-winhost" run "$host" -- "$bin/pexo-runtime-manager.exe" "$@"; }
manager version

# A development enrollment trusting one freshly generated company key.
"$bin/pexo-pkgbuild" keygen "$work/company.pem" "$work/company.pub" >/dev/null
config='C:\ProgramData\Pexo\config\enrollment.json'
programdata=$("$bin/pexo-winhost" path "$host" 'C:\ProgramData')
mkdir -p "$programdata/Pexo/config" "$programdata/Pexo/inbox"
python3 - "$work/company.pub" "$programdata/Pexo/config/enrollment.json" <<'EOF'
import json, sys
key = open(sys.argv[1]).read()
enrollment = {
    "formatVersion": 1, "mode": "development",
    "projectId": "demo-project", "profileId": "panel-1",
    "stateRoot": "C:\\ProgramData\\Pexo\\state",
    "releaseRoot": "C:\\ProgramData\\Pexo\\releases",
    "rozorizDataRoot": "C:\\ProgramData\\Pexo\\rozoriz\\data",
    "inbox": "C:\\ProgramData\\Pexo\\inbox",
    "platform": "windows-amd64",
    "trustedKeys": {"company-key-1": key},
    "backendProtocols": ["3.11"], "nativeProtocols": [33], "backupDays": 14,
}
with open(sys.argv[2], "w") as f:
    json.dump(enrollment, f, indent=2)
    f.write("\n")
EOF
echo "enrolled: $config"

# A signed managed package of a small Web-only release.
payload=$work/payload
mkdir -p "$payload/bin" "$payload/web"
head -c 5000 /dev/zero | tr '\0' 'r' >"$payload/bin/pexo-rozoriz.exe"
printf 'webview' >"$payload/bin/pexo-webview.exe"
printf '<html><body>Pexo demo</body></html>' >"$payload/web/index.html"
"$bin/pexo-pkgbuild" build --format 4 --dir "$payload" --key "$work/company.pem" --out "$work/demo.pexopkg" \
  --project demo-project --profile panel-1 --key-id company-key-1 --build-id demo-build-1 >/dev/null
sha=$(sha256sum "$work/demo.pexopkg" | cut -d' ' -f1)
package="C:\\ProgramData\\Pexo\\inbox\\pkg-$sha.pexopkg"
cp "$work/demo.pexopkg" "$programdata/Pexo/inbox/pkg-$sha.pexopkg"
echo "uploaded: $package"

echo "stage:"
manager stage --config "$config" --package "$package"
echo "stage again (the same release, nothing written):"
manager stage --config "$config" --package "$package"
echo "status:"
manager status --config "$config"
