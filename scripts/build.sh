#!/usr/bin/env bash
# Configures and builds one variant of the tree into build/<variant>.
#   normal  optimised with debug info, benchmarks included
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   fuzz    libFuzzer targets, built with clang-14
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
shift || true
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
# The checked variants need line tables for their reports, not full debug info, which
# doubles their compile time.
checked=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
         -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
case "$variant" in
  normal) ;;
  asan) args+=(-DARX_SANITIZE=address -DARX_BENCH=OFF "${checked[@]}") ;;
  tsan) args+=(-DARX_SANITIZE=thread -DARX_BENCH=OFF "${checked[@]}") ;;
  fuzz) args+=(-DARX_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
               "${checked[@]}") ;;
  *) echo "build.sh: unknown variant '$variant' (normal, asan, tsan, fuzz)" >&2; exit 2 ;;
esac
# ccache keeps objects across builds, clean clones and worktrees of the same tree: paths
# are hashed relative to the tree and the build folder's own path is left out.
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
fi
cmake -S "$root" -B "$root/build/$variant" "${args[@]}" "$@" >/dev/null
# ARX_TARGET limits the build to the targets it names, blank-separated (for example
# threads_tests).
read -ra targets <<<"${ARX_TARGET:-}"
cmake --build "$root/build/$variant" -j"$(nproc)" ${targets[@]:+--target "${targets[@]}"}
