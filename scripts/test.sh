#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test.
#   scripts/test.sh                        the normal build (the README's test command)
#   scripts/test.sh asan                   AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan                   ThreadSanitizer
#   scripts/test.sh tsan runtime workflow  only the named test programs (tests/<name>/, such as
#                                          workflow/perio), built and run under the preset
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
programs=("$@")

./scripts/install-deps.sh
if [ ${#programs[@]} -eq 0 ]; then
  ./scripts/build.sh "$preset"
  ctest --preset "$preset" -j "$(nproc)"
  exit 0
fi

targets=()
for name in "${programs[@]}"; do
  if [ ! -d "tests/$name" ] || [ "$name" = common ] || [ "$name" = fakes ]; then
    echo "test.sh: no test program for '$name' (tests/<name>/)" >&2
    exit 2
  fi
  targets+=("kelo_${name//\//_}_tests")
done
./scripts/build.sh "$preset" --target "${targets[@]}"
# Labels are the programs' folder names; match each one whole.
labels="$(IFS='|'; echo "${programs[*]}")"
ctest --preset "$preset" -j "$(nproc)" -L "^(${labels})\$"
