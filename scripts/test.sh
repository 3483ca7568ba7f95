#!/usr/bin/env bash
# Runs every test: installs packages, builds, starts the test servers, runs
# CTest on the plain build and on the sanitizer build (ASan and UBSan, every
# finding fatal; PEXO_SANITIZER_TESTS=0 skips it), then each libFuzzer target
# briefly. The sanitizer build is the fuzz build: one clang tree, everything
# instrumented, serves both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
sanitize=${PEXO_SANITIZER_TESTS:-1}
if [ "$sanitize" = 1 ]; then
  bash scripts/fuzz.sh --configure-only
  cmake --build build-fuzz -j "$jobs"
fi
if [ -f scripts/mariadb.sh ]; then
  bash scripts/mariadb.sh start build/mariadb
  trap 'bash scripts/mariadb.sh stop build/mariadb' EXIT
  # shellcheck disable=SC1091
  source build/mariadb/env.sh
fi
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
# Leaks are not judged: some tests keep handles open in helper processes on
# purpose until they are killed.
if [ "$sanitize" = 1 ]; then
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 900
fi
bash scripts/fuzz.sh "${PEXO_FUZZ_SECONDS:-10}"
