#!/usr/bin/env bash
# The main job: installs packages, builds, creates a fresh emulated Windows
# host in a temporary folder and runs the Manager inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
host=$(mktemp -d /tmp/pexo-demo-host.XXXXXX)
build/bin/pexo-winhost create "$host" >/dev/null
echo "emulated host: $host"
build/bin/pexo-winhost run "$host" -- build/bin/pexo-runtime-manager.exe version
