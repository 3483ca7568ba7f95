#!/usr/bin/env bash
# The main job: installs packages, builds, and runs the Manager inside a fresh
# emulated Windows host in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
host=$(mktemp -d /tmp/pexo-demo-host.XXXXXX)
echo "emulated host: $host"
PEXO_WINHOST_ROOT="$host" build/bin/pexo-runtime-manager.exe version
