#!/usr/bin/env bash
# Builds the tree twice more, under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) and under ThreadSanitizer
# (build-tsan/), and runs the whole test suite in each. Called by test.sh.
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

for variant in "asan address,undefined" "tsan thread"; do
  set -- $variant
  build=$SORVIK_ROOT/build-$1
  echo "== the test suite under -fsanitize=$2 ($build)"
  began=$SECONDS
  # These trees check behaviour, not speed: -O1, as both sanitizers' guides
  # advise, and no optimization across files; each compiles in about four
  # fifths of the time -O2 takes under the sanitizers.
  sorvik_build_tree "$build" -DSORVIK_SANITIZE="$2" -DSORVIK_BUILD_BENCHMARKS=OFF \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" >/dev/null
  echo "== the $1 build: $((SECONDS - began)) s"
  # The packaging tests rebuild the project from scratch and the benchmark
  # smoke runs measure nothing: the plain build covers both.
  # Under ThreadSanitizer, a copy that sorvikctl keep stops does not end
  # within the second of grace its tests give it, so keep's tests run in
  # the plain and the AddressSanitizer builds only.
  skipped='^(packaging_|bench_)'
  [ "$1" = tsan ] && skipped='^(packaging_|bench_|SorvikctlKeep\.)'
  began=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E "$skipped"
  echo "== the $1 suite: $((SECONDS - began)) s"

done
