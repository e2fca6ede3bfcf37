#!/usr/bin/env bash
# Cross-builds the Win32 backend of the platform seam and its tests (the windows preset) and runs
# them under Wine on a virtual X display of their own, once at the display's own scale (96 DPI)
# and once at 150 % (144 DPI).
#   scripts/test-windows.sh            install what it needs, build, run every test
#   scripts/test-windows.sh FILTER     only the tests matching the GoogleTest filter
# KELO_WIN32_TEST_DISPLAY=:N runs them on that X display instead (one of several monitors, say; see
# the README's "The Windows backend"), which the script neither starts nor stops.
# Wine keeps its Windows installation in build/windows/wineprefix (made on the first run).
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-*}"

./scripts/install-deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

wine64_program=/usr/lib/wine/wine64
if [ ! -x "$wine64_program" ]; then wine64_program=$(command -v wine64 || command -v wine); fi

xvfb_pid=
if [ -n "${KELO_WIN32_TEST_DISPLAY:-}" ]; then
  display="${KELO_WIN32_TEST_DISPLAY#:}"
else
  # The first free display number from 90 on.
  display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
fi
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=":$display"
stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap stop EXIT
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
wineserver -w

# Wine takes the display's scale from LogPixels in the prefix's registry, read by each process as
# it starts; the tests learn the scale they run at from KELO_WIN32_TEST_DPI.
rc=0
for dpi in 96 144; do
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  echo "test-windows.sh: the tests at $dpi DPI"
  KELO_WIN32_TEST_DPI="$dpi" "$wine64_program" build/windows/tests/platform_win32/kelo_platform_win32_tests.exe \
    --gtest_filter="$filter" || rc=$?
done
exit "$rc"
