#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Each stage ends
# with a line saying how long it took, so that a slow run shows where.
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

stage "packages" sorvik_install_missing "${sorvik_packages[@]}"
stage "the plain build and its suite" plain
stage "the sanitized builds and their suites" "$SORVIK_ROOT/scripts/test-sanitizers.sh"
stage "fuzzing" "$SORVIK_ROOT/scripts/fuzz.sh" 30
stage "the Windows builds and their suites" "$SORVIK_ROOT/scripts/test-windows.sh"
