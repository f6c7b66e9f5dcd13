#!/usr/bin/env bash
# Installs what is missing, builds the kit and runs every test suite: first a
# plain build, then the same suites under AddressSanitizer+UBSan and under
# ThreadSanitizer, then the library alone with clang's thread-safety analysis
# (no tests: it is a compile-time check), then every fuzz target for 20 s
# (scripts/fuzz.sh).  Pass one flavour (plain, asan, tsan, threads, fuzz) to run
# only that one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The include rules, the format and the docs (copies of the examples, links and
# anchors) are checked before anything is built.
bash scripts/check-layers.sh
bash scripts/check-format.sh
bash scripts/check-docs.sh

flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(plain asan tsan threads fuzz)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# A flavour's suites mostly wait on servers and clocks, not on the processor,
# so the next step (a build, the thread-safety check, the fuzz targets) runs
# while they do.  The suites' output is kept in a file in their build folder
# and printed when they end, in the flavours' order; the last suites print as
# they go.  The script stops at the first step or suite that fails, once the
# suites under way have ended.
suites_pid=""
suites_flavour=""
suites_log=""
finish_suites() {
  [ -n "$suites_pid" ] || return 0
  local pid=$suites_pid status=0
  suites_pid=""
  echo "=== $suites_flavour tests ==="
  tail -n +1 -f --pid="$pid" "$suites_log"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || echo "=== $suites_flavour tests failed (status $status) ==="
  return "$status"
}
trap 'finish_suites || true' EXIT

for flavour in "${flavours[@]}"; do
  if [ "$flavour" = fuzz ]; then
    # Short runs: enough to catch a reader broken by a change, not a hunt.
    bash scripts/fuzz.sh "${PELK_FUZZ_SECONDS:-20}"
    continue
  fi
  echo "=== $flavour build ==="
  # The build's own output (compiler errors included) goes to the terminal.
  bash scripts/build.sh "$flavour"
  [ "$flavour" != threads ] || continue
  finish_suites
  dir=$(bash scripts/build.sh --dir "$flavour")
  runner=()
  # ThreadSanitizer cannot map its shadow memory with the kernel's widest
  # address randomisation; run it without randomisation where that is allowed.
  if [ "$flavour" = tsan ] && command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
    runner=(setarch "$(uname -m)" -R)
  fi
  suites_flavour=$flavour
  suites_log=$PWD/$dir/test-run.log
  "${runner[@]}" ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300 >"$suites_log" 2>&1 &
  suites_pid=$!
done
finish_suites
