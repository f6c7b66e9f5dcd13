#!/usr/bin/env bash
# Configures and builds one flavour of the kit, showing the build's output:
#   scripts/build.sh [plain|asan|tsan|threads]
# `threads` reads only the kit's library, with clang and its thread-safety
# analysis, and fails on any warning: a lock the code forgot, or guarded state
# touched without it (src/platform/ThreadSafety.h).
# The build directory is printed on the last line; `scripts/build.sh --dir
# FLAVOUR` prints only that directory's name, building nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
only_dir=false
if [ "${1:-}" = "--dir" ]; then
  only_dir=true
  shift
fi
flavour=${1:-plain}
case "$flavour" in
  plain) dir=build;      san="" ;;
  asan)  dir=build-asan; san=address ;;
  tsan)  dir=build-tsan; san=thread ;;
  threads) dir=build-threads; san="" ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
if $only_dir; then
  echo "$dir"
  exit 0
fi
if [ "$flavour" = threads ]; then
  # The analysis runs as clang reads the code, so each file is only read
  # (scripts/syntax-only.sh leaves an empty object in place of a compiled one)
  # and only the layers' objects are asked for: nothing is linked.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/syntax-only.sh" \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" -DPELK_BUILD_TESTS=OFF -DPELK_BUILD_EXAMPLES=OFF \
    -DPELK_BUILD_BENCH=OFF >/dev/null
  mapfile -t objects < <(ninja -C "$dir" -t targets all | grep -o '^CMakeFiles/pelk[a-z_]*\.dir/src/[^:]*\.o')
  [ ${#objects[@]} -gt 0 ] || { echo "build.sh: no source of the kit found in $dir" >&2; exit 1; }
  ninja -C "$dir" -j "$(nproc)" "${objects[@]}"
else
  # Line tables in place of full debug info: backtraces and the sanitizers'
  # reports still name file and line, and the build takes a fifth less.
  extra=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  if [ -n "$san" ]; then
    # The sanitizer flavours run the suites only: no example, tool or
    # benchmark.  The kit is optimised as the sanitizers advise (-O1): the
    # checks cost a third less to compile than at -O2 and the suites still
    # run at a useful pace.
    extra=(-DPELK_BUILD_EXAMPLES=OFF -DPELK_BUILD_BENCH=OFF
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  fi
  cmake -S . -B "$dir" -G Ninja -DPELK_SANITIZE="$san" -DPELK_WERROR=ON "${extra[@]}" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
fi
echo "$dir"
