#!/usr/bin/env bash
# Runs every test: installs packages, checks the includes against the
# README's Layout table, builds, starts the test servers, runs
# CTest on the plain build and on the sanitizer build (ASan and UBSan, every
# finding fatal; PEXO_SANITIZER_TESTS=0 skips it), the tests of the daemon,
# the process supervisor and the state controller under ThreadSanitizer
# (PEXO_TSAN_TESTS=0 skips them), then each libFuzzer target briefly, then the
# Windows build with its checks under Wine. The
# ASan build is the fuzz build: one clang tree, everything instrumented,
# serves both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every include must be one the README's Layout table allows.
python3 scripts/layout-check.py
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
sanitize=${PEXO_SANITIZER_TESTS:-1}
if [ "$sanitize" = 1 ]; then
  bash scripts/fuzz.sh --configure-only
  cmake --build build-fuzz -j "$jobs"
fi
# These start threads per connection, per backup and per backend waiter;
# only their folders are built (with what their tests run).
tsan=${PEXO_TSAN_TESTS:-1}
if [ "$tsan" = 1 ]; then
  cmake --preset tsan >/dev/null
  cmake --build build-tsan -j "$jobs" \
    --target rozoriz/manager/control/all rozoriz/manager/daemon/all rozoriz/manager/process/all \
    rozoriz/manager/state/all
fi
if [ -f scripts/mariadb.sh ]; then
  bash scripts/mariadb.sh start build/mariadb
  trap 'bash scripts/mariadb.sh stop build/mariadb' EXIT
  # shellcheck disable=SC1091
  source build/mariadb/env.sh
fi
# The system tests mostly wait on the emulated host (expiries, schedules,
# boots): they run beside the other tests, not in their slots. A failing
# run ends with their failure lines again, where the end of a log shows them.
# The sanitized run leaves out the system tests labelled "plain".
run_ctest() {  # BUILD-DIR TIMEOUT [LABEL-LEFT-OUT]
  local dir=$1 timeout=$2 log=$1/system-tests.log system_rc=0 rc=0 pid
  ctest --test-dir "$dir" -L system ${3:+-LE "$3"} --output-on-failure -j 4 --timeout "$timeout" >"$log" 2>&1 &
  pid=$!
  ctest --test-dir "$dir" -LE system --output-on-failure -j "$jobs" --timeout "$timeout" || rc=1
  wait "$pid" || system_rc=1
  if [ "$system_rc" != 0 ]; then
    # The whole log runs to megabytes of documents: the failing steps, the
    # last lines before each test's verdict and the summary tell enough.
    echo "== system tests failed; the whole log: $log"
    grep -hE '^(FAILED: |    NOT OK: |replay: |== [0-9]+\. )' "$log" | tail -80 || true
    awk '
      function flush() { if (bad) { print "-- the last lines of " name; for (i = (n > 40 ? n - 40 : 0); i < n; i++) print substr(buf[i % 40], 1, 400) } n = 0 }
      /Test +#[0-9]+: / || /tests passed/ { flush(); bad = /Failed|Timeout|\*\*\*/; name = $0; next }
      { buf[n % 40] = $0; n++ }
      END { flush() }' "$log" || true
    grep -A 20 -E 'tests passed' "$log" || true
  else
    grep -E 'Test +#|tests passed|Total Test time' "$log" || true
  fi
  [ "$rc" = 0 ] && [ "$system_rc" = 0 ]
}
run_ctest build 600
# Leaks are not judged: some tests keep handles open in helper processes on
# purpose until they are killed.
# Every process writes its findings to a file as well, the product's
# processes inside the emulated hosts included; any file fails the run.
if [ "$sanitize" = 1 ]; then
  findings=$PWD/build-fuzz/sanitizer-reports
  rm -rf "$findings" && mkdir -p "$findings"
  sanitized=0
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:log_path=$findings/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$findings/ubsan \
    run_ctest build-fuzz 900 plain || sanitized=1
  if [ -n "$(ls -A "$findings")" ]; then
    for f in "$findings"/*; do echo "== $f"; head -60 "$f"; done
    sanitized=1
  fi
  [ "$sanitized" = 0 ]
fi
# Every process writes its findings to a file, the helpers the tests fork
# included (some of them fork the test program itself, which then starts
# threads again); any file fails the run. The tests of other folders are
# not built there and the system road is left out.
if [ "$tsan" = 1 ]; then
  reports=$PWD/build-tsan/tsan-reports
  rm -rf "$reports" && mkdir -p "$reports"
  TSAN_OPTIONS="halt_on_error=1:die_after_fork=0:second_deadlock_stack=1:log_path=$reports/report" \
    ctest --test-dir build-tsan -LE system -E '_NOT_BUILT$' --output-on-failure -j "$jobs" --timeout 900 ||
    { cat "$reports"/* 2>/dev/null; exit 1; }
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/*
    exit 1
  fi
fi
bash scripts/fuzz.sh "${PEXO_FUZZ_SECONDS:-10}"
# The Windows executable: its libraries (built once per pin, then cached),
# the cross build, its PE hardening and a smoke run under Wine.
bash scripts/windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
bash scripts/windows-check.sh build-windows
smoke=0
bash scripts/windows-smoke.sh build-windows build/bin || smoke=$?
[ "$smoke" = 0 ] || [ "$smoke" = 77 ]
