#!/usr/bin/env bash
# Installs what the build needs, builds, starts Kelo on this machine and shows it answering
# over IPC through kelo-ipc. With --foreground, Kelo stays in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh default
bin=build/default/src

if [ "${1:-}" = "--foreground" ]; then
  exec "$bin/kelo"
fi

export KELO_IPC_SOCKET="${KELO_IPC_SOCKET:-${XDG_RUNTIME_DIR:-/tmp}/kelo-demo-$(id -u)/ipc.sock}"
"$bin/kelo" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  [ -S "$KELO_IPC_SOCKET" ] && break
  sleep 0.1
done

echo "--- kelo-ipc call get_platform_capabilities"
"$bin/kelo-ipc" call get_platform_capabilities
echo "--- kelo-ipc call check_api_key"
"$bin/kelo-ipc" call check_api_key
echo "--- kelo-ipc call no_such_command"
"$bin/kelo-ipc" call no_such_command || true
