#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the normal and the ASan+UBSan
# variants and runs the whole suite on both, runs the thread tests under TSan,
# and gives every fuzz target a short smoke run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each stage reports its time, and all of them are summed up at the end (also on failure).
stages=()
started=$SECONDS
stage() {
  local name=$1; shift
  local begin=$SECONDS
  echo "== stage: $name"
  local status=0
  "$@" || status=$?
  stages+=("$(printf '%-14s %5ds' "$name" $((SECONDS - begin)))")
  echo "== stage: $name took $((SECONDS - begin))s"
  return $status
}
report() {
  echo "== stage times"
  printf '   %s\n' "${stages[@]}"
  echo "   total          $((SECONDS - started))s"
}
trap report EXIT

stage setup bash scripts/setup.sh

run_suite() {
  local variant=$1; shift
  echo "== tests: $variant"
  ctest --test-dir "build/$variant" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}

stage build-normal bash scripts/build.sh normal
stage test-normal run_suite normal
stage build-asan bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage test-asan run_suite asan
ARX_TARGET=threads_tests stage build-tsan bash scripts/build.sh tsan
if ctest --test-dir build/tsan -N -L threads | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
    stage test-tsan run_suite tsan -L threads
fi
if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  stage build-fuzz bash scripts/build.sh fuzz
  stage fuzz-smoke bash scripts/fuzz_smoke.sh
fi
