#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the normal and the ASan+UBSan
# variants and runs the whole suite on both, runs the thread tests under TSan,
# and gives every fuzz target a short smoke run. Each variant after the first is built
# while the suite before it runs.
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
cleanup() {
  report
  local pids
  pids=$(jobs -pr)
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
}
trap cleanup EXIT

stage setup bash scripts/setup.sh

run_suite() {
  local variant=$1; shift
  echo "== tests: $variant"
  ctest --test-dir "build/$variant" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}

# A later variant builds at the lowest priority while a suite runs: the suites spend most of
# their time waiting on the chat service and the network, so the build takes the idle cores.
declare -A build_pids
background_build() {
  local variant=$1 log=$2
  shift 2
  rm -f "$log.status"
  (
    status=0
    nice -n 19 env "$@" bash scripts/build.sh "$variant" >"$log" 2>&1 || status=$?
    echo "$status" >"$log.status"
  ) &
  build_pids[$variant]=$!
}
finish_build() {
  local variant=$1 log=$2
  wait "${build_pids[$variant]}" || true
  local status
  status=$(cat "$log.status" 2>/dev/null || echo 1)
  if [ "$status" != 0 ]; then
    echo "build of $variant failed:"; tail -n 60 "$log"; return 1
  fi
  tail -n 1 "$log"
}

logs=$root/build/logs
mkdir -p "$logs"
have_fuzz=
if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then have_fuzz=1; fi

stage build-normal bash scripts/build.sh normal
background_build asan "$logs/build-asan.log"
stage test-normal run_suite normal
stage build-asan finish_build asan "$logs/build-asan.log"

# The ASan suite is the longest: both remaining variants build beside it.
background_build tsan "$logs/build-tsan.log" ARX_TARGET=threads_tests
[ -n "$have_fuzz" ] && background_build fuzz "$logs/build-fuzz.log"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage test-asan run_suite asan
stage build-tsan finish_build tsan "$logs/build-tsan.log"

if ctest --test-dir build/tsan -N -L threads | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
    stage test-tsan run_suite tsan -L threads
fi
if [ -n "$have_fuzz" ]; then
  stage build-fuzz finish_build fuzz "$logs/build-fuzz.log"
  stage fuzz-smoke bash scripts/fuzz_smoke.sh
fi
