#!/usr/bin/env bash
# Runs every test: the Windows test programs under the build's own Wine prefix (inside a
# virtual X display, for the progress window), then the native sanitizer builds of the job
# library. Stops only this build's Wine server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The whole run sits inside the virtual display: Wine's desktop process, started with the first
# program, must see the display already, or no window of the run can be created.
if [ -z "${VELTO_TESTS_DISPLAY:-}" ]; then
  export VELTO_TESTS_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
jobs=${JOBS:-$(nproc)}
export WINEPREFIX=$top/build/win/wineprefix WINEDEBUG=-all
# Every attach run relaunches the handler in upload mode. Tests point the crash-report service at
# the loopback collector themselves; everything else goes to a closed loopback port, never to the
# built-in service host.
export VELTO_CRASH_REPORT_SERVICE_URL=${VELTO_CRASH_REPORT_SERVICE_URL:-http://127.0.0.1:1}
"$top/Scripts/wine-prefix.sh" "$WINEPREFIX"
# One persistent server for the whole run: each test program would otherwise start its own.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# Start Wine's own services now, detached from ctest's output pipes: services started by the
# first test would inherit them and keep ctest waiting for an end of output.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

status=0
ctest --test-dir "$top/build/win" -j "$jobs" --output-on-failure || status=1
for config in asan tsan bench; do
  [ -f "$top/build/$config/CTestTestfile.cmake" ] || continue
  ctest --test-dir "$top/build/$config" -j "$jobs" --output-on-failure || status=1
done
exit $status
