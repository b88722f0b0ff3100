#!/usr/bin/env bash
# Builds the tree twice more, under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) and under ThreadSanitizer
# (build-tsan/), and runs the whole test suite in each:
#
#   ./scripts/test-sanitizers.sh              both trees, each built, then its suite
#   ./scripts/test-sanitizers.sh build asan   one step of one tree (build or run;
#   ./scripts/test-sanitizers.sh run asan     asan or tsan), as test.sh calls them
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

sorvik_install_missing "${sorvik_packages[@]}"

# Any report ends the process at once with a failure, in every process the
# tests start (the probe, the stress client and forked children included).
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# ThreadSanitizer's runtime holds up the end of every program that ever had
# a second thread, a second by default, for its threads to run into races
# still; a tenth of a second keeps that window while the programs that end
# by the hundred in the tests end at once.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:atexit_sleep_ms=100:suppressions=$SORVIK_ROOT/scripts/tsan.supp"

sanitizers_of() {
  case $1 in
    asan) echo address,undefined ;;
    tsan) echo thread ;;
    *) echo "no such sanitized tree: $1 (asan or tsan)" >&2; return 1 ;;
  esac
}

build_variant() {
  local build=$SORVIK_ROOT/build-$1 sanitizers began=$SECONDS
  sanitizers=$(sanitizers_of "$1")
  echo "== the build under -fsanitize=$sanitizers ($build)"
  # These trees check behaviour, not speed: -O1, as both sanitizers' guides
  # advise, and no optimization across files; each compiles in about four
  # fifths of the time -O2 takes under the sanitizers.
  sorvik_build_tree "$build" -DSORVIK_SANITIZE="$sanitizers" -DSORVIK_BUILD_BENCHMARKS=OFF \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" >/dev/null
  echo "== the $1 build: $((SECONDS - began)) s"
}

run_variant() {
  local build=$SORVIK_ROOT/build-$1 began=$SECONDS skipped
  echo "== the test suite under -fsanitize=$(sanitizers_of "$1") ($build)"
  # The packaging tests rebuild the project from scratch and the benchmark
  # smoke runs measure nothing: the plain build covers both.
  skipped='^(packaging_|bench_)'
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E "$skipped"
  echo "== the $1 suite: $((SECONDS - began)) s"
}

case ${1:-} in
  "")
    for variant in asan tsan; do
      build_variant "$variant"
      run_variant "$variant"
    done
    ;;
  build) build_variant "${2:?which tree: asan or tsan}" ;;
  run) run_variant "${2:?which tree: asan or tsan}" ;;
  *) echo "usage: $0 [build|run asan|tsan]" >&2; exit 2 ;;
esac
