#!/usr/bin/env bash
# Writes the functions one `pexo-runtime-manager.exe version` executes, as
# recorded by callgrind, to rozoriz/cmd/pexo-runtime-manager/startup.order:
# the link places them together. Run it after start-up code changes, then
# rebuild and compare with build/bench/startup/pexo_startup_bench.
#   bash scripts/startup-order.sh [build dir]
set -euo pipefail
exe=$(realpath "${1:-$(dirname "$0")/../build}")/bin/pexo-runtime-manager.exe
cd "$(dirname "$0")/.."
out=rozoriz/cmd/pexo-runtime-manager/startup.order
root=$(mktemp -d)
profile=$(mktemp)
trap 'rm -rf "$root" "$profile"' EXIT
PEXO_WINHOST_ROOT=$root valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$profile" \
  "$exe" version >/dev/null
# Function names of the profile: "fn=(id) name", later "fn=(id)" alone;
# recursion levels ("name'2") and unnamed addresses are dropped.
sed -nE "s/^c?fn=\([0-9]+\) (.*)$/\1/p" "$profile" | sed -E "s/'[0-9]+$//" |
  grep -v -e '^(below main)$' -e '^0x' | LC_ALL=C sort -u >"$out"
echo "$(wc -l <"$out") functions in $out"
