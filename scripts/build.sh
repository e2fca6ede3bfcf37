#!/usr/bin/env bash
# Configures and builds one preset (default, asan or tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
cmake --preset "$preset" >/dev/null
if [ "${KELO_WARNINGS_AS_ERRORS:-OFF}" != ON ]; then
  cmake --build --preset "$preset" "$@"
  exit 0
fi
# KELO_WARNINGS_AS_ERRORS=ON (CI's) fails the build on any warning it printed. The warning is read
# from the build's output rather than made an error with -Werror, so the compile commands stay
# those of every other build and the compiler cache serves CI and developers alike (a compile the
# cache answers prints its warnings again).
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
cmake --build --preset "$preset" "$@" 2>&1 | tee "$output"
if grep -q "warning:" "$output"; then
  echo "build.sh: the $preset build printed a warning (KELO_WARNINGS_AS_ERRORS=ON allows none):" >&2
  grep "warning:" "$output" | sort -u >&2
  exit 1
fi
