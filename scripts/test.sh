#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the normal and the ASan+UBSan
# variants and runs the whole suite on both, runs the thread tests under TSan,
# and gives every fuzz target a short smoke run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

run_suite() {
  local variant=$1; shift
  echo "== tests: $variant"
  ctest --test-dir "build/$variant" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}

bash scripts/build.sh normal
run_suite normal
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite asan
ARX_TARGET=threads_tests bash scripts/build.sh tsan
if ctest --test-dir build/tsan -N -L threads | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
    run_suite tsan -L threads
fi
if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  bash scripts/build.sh fuzz
  bash scripts/fuzz_smoke.sh
fi
