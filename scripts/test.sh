#!/usr/bin/env bash
# Runs every test: installs packages, builds, starts the test servers, runs
# CTest, then each libFuzzer target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
if [ -f scripts/mariadb.sh ]; then
  bash scripts/mariadb.sh start build/mariadb
  trap 'bash scripts/mariadb.sh stop build/mariadb' EXIT
  # shellcheck disable=SC1091
  source build/mariadb/env.sh
fi
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
bash scripts/fuzz.sh "${PEXO_FUZZ_SECONDS:-15}"
