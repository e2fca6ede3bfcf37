#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs the fuzz targets, as many side by side as there are cores, failing on the first crash or
# property failure.
#   scripts/fuzz.sh                 every target for 30 s
#   scripts/fuzz.sh 600             every target for 600 s
#   scripts/fuzz.sh 600 url utf     the named targets only (fuzz/<name>_fuzz.cpp)
# Each target runs on build/fuzz/corpus-work/<name>/, which starts as a copy of the seeds in
# fuzz/corpus/<name>/ and keeps what the runs add (delete it to start over); the seeds in the
# tree are never changed. fuzz/dict/<name>.dict, when there is one, gives libFuzzer the
# target's keys and tokens. A failing input is written to build/fuzz/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
shift || true

all=()
for source in fuzz/*_fuzz.cpp; do
  name="$(basename "$source" _fuzz.cpp)"
  all+=("$name")
done
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all[@]}"); fi
for name in "${targets[@]}"; do
  if [ ! -f "fuzz/${name}_fuzz.cpp" ]; then
    echo "unknown fuzz target: $name (targets: ${all[*]})" >&2
    exit 2
  fi
done

./scripts/install-deps.sh fuzz
jobs="$(nproc)"
if [ "$jobs" -gt 4 ]; then jobs=4; fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

# One target: its corpus and artifacts set up, then the run; a failure is reported on stderr.
run_target() {
  local name="$1"
  local work="build/fuzz/corpus-work/$name"
  local artifacts="build/fuzz/artifacts/$name"
  local log="build/fuzz/artifacts/$name.log"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  cp fuzz/corpus/"$name"/* "$work"/
  # Inputs up to 128 KiB: room for JSON nested tens of thousands of levels deep.
  local options=(-max_total_time="$seconds" -timeout=10 -max_len=131072 -artifact_prefix="$artifacts/")
  if [ -f "fuzz/dict/$name.dict" ]; then options+=(-dict="fuzz/dict/$name.dict"); fi
  echo "fuzz: $name for ${seconds}s"
  if ! "build/fuzz/fuzz/${name}_fuzz" "${options[@]}" "$work" >"$log" 2>&1; then
    {
      grep -E -A3 "property failed|ERROR: |runtime error|Assertion" "$log" | head -n 40 || tail -n 40 "$log"
      echo "fuzz: $name failed; full log: $log"
      for input in "$artifacts"/*; do
        [ -f "$input" ] && echo "fuzz: reproduce with build/fuzz/fuzz/${name}_fuzz $input"
      done
    } >&2
    return 1
  fi
  echo "fuzz: $name: $(grep -m1 '^Done' "$log" || true), corpus $(ls "$work" | wc -l) inputs"
}

# The targets run side by side, one per core, each for its whole time (a fuzzer is one thread);
# after the first failure no further target starts, and the run fails once those running end.
side_by_side="$(nproc)"
running=0
failed=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$side_by_side" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  if [ "$failed" -ne 0 ]; then break; fi
  run_target "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
