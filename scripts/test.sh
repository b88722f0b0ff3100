#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain suite,
# the suite again under ASan+UBSan and under TSan, each fuzz target for 30 s,
# and the Windows suites of both widths under Wine.
#
# Each tree has a site of its own, and each suite runs its tests one at a
# time on it, leaving a core free. So the work runs in lanes: the Linux
# trees are built one after another, each suite running while the next tree
# builds; the Windows trees and the fuzzing, which share nothing with them
# (other build trees, other sites, Wine's own prefixes and display), run
# beside all of it. What runs in the background keeps its output until it
# is done and then shows it whole, so that no two outputs interleave. Each
# stage ends with a line saying how long it took, so that a slow run shows
# where.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# stage NAME COMMAND...: runs the command and says how long it took.
stage() {
  local name=$1 began=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - began)) s"
}

plain_suite() {
  ctest --test-dir "$SORVIK_BUILD" --output-on-failure -j"$(nproc)"
}

# The library built with Clang's thread-safety analysis as errors: every
# function marked as needing the table lock is called with it held.
check_locks() {
  CC=clang CXX=clang++ sorvik_build_tree "$SORVIK_ROOT/build-locks" -DSORVIK_CHECK_LOCKS=ON -DSORVIK_BUILD_TESTS=OFF \
    -- --target sorvik >/dev/null
}

beside() {
  stage "the lock annotations under Clang" check_locks
  stage "the Windows builds and their suites" "$SORVIK_ROOT/scripts/test-windows.sh"
  stage "fuzzing" "$SORVIK_ROOT/scripts/fuzz.sh" 30
}

# Background stages, each in a process group of its own, so that a failure
# elsewhere can end all of it, Wine and Xvfb included.
declare -A logs=()
# start COMMAND...: runs the command in the background; its pid is left in
# $started.
start() {
  local log
  log=$(mktemp)
  set -m
  "$@" >"$log" 2>&1 &
  started=$!
  set +m
  logs[$started]=$log
}
# finish PID: waits for a background stage, shows its output and fails as it did.
finish() {
  local status=0
  wait "$1" || status=$?
  cat "${logs[$1]}"
  rm -f "${logs[$1]}"
  unset "logs[$1]"
  return $status
}
end_background() {
  for pid in "${!logs[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "== a stage that ran beside the one that failed, stopped there; its output:"
    cat "${logs[$pid]}"
    rm -f "${logs[$pid]}"
  done
}
trap end_background EXIT

sanitized=$SORVIK_ROOT/scripts/test-sanitizers.sh
began=$SECONDS
# Every package first, so that no two lanes install at once.
stage "packages" sorvik_install_missing "${sorvik_packages[@]}" "${sorvik_fuzz_packages[@]}" \
  "${sorvik_windows_packages[@]}"

start beside
windows=$started

stage "the plain build" sorvik_build -DSORVIK_WERROR=ON
start stage "the plain suite" plain_suite
suite=$started
"$sanitized" build asan
finish "$suite"
start "$sanitized" run asan
suite=$started
"$sanitized" build tsan
finish "$suite"
"$sanitized" run tsan
finish "$windows"
echo "== every stage: $((SECONDS - began)) s"
