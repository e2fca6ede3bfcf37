#!/usr/bin/env bash
# Installs what the build needs, builds, and shows Kelo's main job: it starts Kelo on the
# simulated desktop (Exact open on a patient file), asks it over IPC to chart a dictated perio
# chart (scripts/demo/perio-chart.json) into Exact, prints the workflow events as they arrive
# and, at the end, the chart that the simulated Exact saved.
# With --foreground, Kelo just runs in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Only the two programs this script runs: the tests and benchmarks are scripts/test.sh's to build.
./scripts/build.sh default --target kelo kelo-ipc
bin=build/default/src

if [ "${1:-}" = "--foreground" ]; then
  exec "$bin/kelo"
fi

# A folder of its own for this run: logs, the cost log and the simulated Exact's saved charts.
demo_dir="$(mktemp -d "${TMPDIR:-/tmp}/kelo-demo-XXXXXX")"
export APPDATA="$demo_dir/appdata"
export KELO_IPC_SOCKET="$demo_dir/sock/ipc.sock"
mkdir -p "$APPDATA"
"$bin/kelo" >"$demo_dir/kelo.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  [ -S "$KELO_IPC_SOCKET" ] && break
  sleep 0.1
done

echo "--- kelo-ipc call get_platform_capabilities"
"$bin/kelo-ipc" call get_platform_capabilities
echo "--- kelo-ipc call check_exact_status"
"$bin/kelo-ipc" call check_exact_status || true

echo "--- start_workflow system-perio-charting with scripts/demo/perio-chart.json; events as they arrive"
request="$(jq -cn --rawfile chart scripts/demo/perio-chart.json '{
  id: 1, cmd: "start_workflow",
  args: {
    workflowId: "system-perio-charting",
    variables: {perio_data: $chart, raw_transcription: "Upper buccal pockets: seventeen three two four ..."},
    perioLayout: {upperTop: "buccal", lowerTop: "buccal"}
  }
}')"
echo "$request" | "$bin/kelo-ipc" session --until workflow:complete

echo "--- the chart the simulated Exact saved"
charts="$APPDATA/kelo/sim-exact/perio-charts.jsonl"
if [ -s "$charts" ]; then
  # One line a row: tooth, then its three sites left to right ("-" no value, b bleeding,
  # s suppuration); then the mobility grades. The whole record is the file's last line.
  tail -n 1 "$charts" | jq -r '
    "patient: \(.patient.surname), \(.patient.given) (\(.patient.date_of_birth))",
    (.rows[] | select(.teeth | length > 0) | "\(.jaw) \(.side) \(.kind):" + ([.teeth | to_entries[] | " \(.key) " +
      ([.value[] | (if .value == null then "-" else (.value | tostring) end)
                   + (if .bleeding then "b" else "" end) + (if .suppuration then "s" else "" end)] | join("/"))] | join(" "))),
    (.mobility | to_entries[] | "\(.key) mobility:" + ([.value | to_entries[] | " \(.key) \(.value)"] | join(" ")))'
  echo "(the saved record: $charts)"
else
  echo "(no chart was saved; Kelo's log is in $demo_dir/kelo.out)"
  exit 1
fi
