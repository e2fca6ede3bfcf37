#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test.
#   scripts/test.sh            the normal build (what CI runs)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
./scripts/install-deps.sh
./scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
