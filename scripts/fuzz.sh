#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
# The whole tree is instrumented (coverage, ASan, UBSan), the libraries the
# targets exercise included.
# Usage: scripts/fuzz.sh [seconds-per-target] | --configure-only
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXO_FUZZ=ON -DPEXO_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
[ "$seconds" = "--configure-only" ] && exit 0
targets=$(find . -path ./build -prune -o -path ./build-fuzz -prune -o -name 'CMakeLists.txt' -print0 |
  xargs -0 grep -ho 'pexo_fuzzer([A-Za-z0-9_]*' | sed 's/pexo_fuzzer(//' | sort -u)
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$(nproc)" --target $targets
# One target per core at a time; each writes its own log and, when it ends
# without a finding, a mark; the targets without one are shown at the end.
run_target() {
  local t=$1 bin corpus seeds
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n1)
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  seeds=$(dirname "$(grep -rl "pexo_fuzzer($t" --include CMakeLists.txt . | grep -v build | head -n1)")/fuzz_seeds/$t
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $t for ${seconds}s"
  if (cd build-fuzz && "../$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 \
      "${args[@]/#/../}" >"fuzz-$t.log" 2>&1); then
    touch "build-fuzz/fuzz-$t.passed"
  fi
}
export -f run_target
export seconds
for t in $targets; do rm -f "build-fuzz/fuzz-$t.passed" "build-fuzz/fuzz-$t.log"; done
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'run_target "$1"' _ {} || true
failed=0
for t in $targets; do
  if [ ! -f "build-fuzz/fuzz-$t.passed" ]; then
    echo "fuzz: $t FAILED"; tail -n 60 "build-fuzz/fuzz-$t.log" 2>/dev/null; failed=1
  fi
done
exit $failed
