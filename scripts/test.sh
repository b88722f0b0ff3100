#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain suite,
# the suite again under ASan+UBSan and under TSan, each fuzz target for 30 s,
# and the Windows suites of both widths under Wine.
#
# The Linux trees run one after another, since each suite runs its tests one
# at a time on its tree's site and leaves a core free. The fuzzing and the
# Windows trees share nothing with them (other build trees, other sites,
# Wine's own prefixes and display), so they run beside them on that core;
# their output is held back and shown whole once they are done, so that the
# two never interleave. Each stage ends with a line saying how long it took,
# so that a slow run shows where.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# stage NAME COMMAND...: runs the command and says how long it took.
stage() {
  local name=$1 began=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - began)) s"
}

plain() {
  sorvik_build
  ctest --test-dir "$SORVIK_BUILD" --output-on-failure -j"$(nproc)"
}

beside() {
  stage "the Windows builds and their suites" "$SORVIK_ROOT/scripts/test-windows.sh"
  stage "fuzzing" "$SORVIK_ROOT/scripts/fuzz.sh" 30
}

# Every package first, so that no two stages install at once.
stage "packages" sorvik_install_missing "${sorvik_packages[@]}" "${sorvik_fuzz_packages[@]}" \
  "${sorvik_windows_packages[@]}"

began=$SECONDS
beside_log=$(mktemp)
# In a process group of its own, so that a failure of the Linux trees can end
# all of it, Wine and Xvfb included.
set -m
beside >"$beside_log" 2>&1 &
beside_pid=$!
set +m
finish_beside() {
  kill -- "-$beside_pid" 2>/dev/null || true
  wait "$beside_pid" 2>/dev/null || true
  echo "== beside the Linux trees, until they failed:"
  cat "$beside_log"
  rm -f "$beside_log"
}
trap finish_beside EXIT

stage "the plain build and its suite" plain
stage "the sanitized builds and their suites" "$SORVIK_ROOT/scripts/test-sanitizers.sh"

trap - EXIT
status=0
wait "$beside_pid" || status=$?
echo "== beside the Linux trees:"
cat "$beside_log"
rm -f "$beside_log"
echo "== every tree: $((SECONDS - began)) s"
exit $status
