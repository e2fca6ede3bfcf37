#!/usr/bin/env bash
# Configures and builds one preset (default, asan or tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
# KELO_WARNINGS_AS_ERRORS=ON in the environment (CI's) makes every warning an error; unset, a
# build that CI configured before goes back to printing them.
cmake --preset "$preset" -DKELO_WARNINGS_AS_ERRORS="${KELO_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
cmake --build --preset "$preset" "$@"
