#!/usr/bin/env bash
# The main jobs: the sample game watched by the crash handler, and a sample host that loads the
# job library and runs kernels.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=$top/build/win/wineprefix WINEDEBUG=-all
"$top/Scripts/wine-prefix.sh" "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
bin=$top/build/win/bin
if [ -f "$bin/SampleGame.exe" ]; then
  logs=$(mktemp -d)
  echo "== Crash handler: attach mode, messages, then the game's terminate event"
  VELTO_CRASH_HANDLER_LOGS_DIR="$(winepath -w "$logs")" wine "$bin/SampleGame.exe" \
    --handler-args --enable-file-log \
    --message "SetAppName|Sample Game" --message "SetInfo|1.0" --message "AddFile|C:/logs/player.log|Player log" \
    --message "RecordLogMessage|Level loaded|1700000000000|42|3" --message "SetMetaData|UserId|12345" \
    terminate
  echo "== Crash handler: a crash of the game (kept log file)"
  VELTO_CRASH_HANDLER_LOGS_DIR="$(winepath -w "$logs")" wine "$bin/SampleGame.exe" \
    --handler-args --enable-file-log --timeout-ms 2000 crash || true
  for log in "$logs"/VeltoCrashHandler_*.log; do
    [ -f "$log" ] || continue
    echo "-- kept log file $(basename "$log"):"
    tr -d '\r' <"$log"
  done
  rm -rf "$logs"
fi
if [ -f "$bin/ReportPost.exe" ] && [ -f "$bin/loopback_collector.py" ]; then
  echo "== Report cache and HTTP transport: a cached report posted to the loopback collector"
  store=$(mktemp -d)
  python3 "$bin/loopback_collector.py" --store "$store" --log "$store/collector.log" --idle-seconds 60 &
  collector=$!
  for _ in $(seq 100); do [ -f "$store/port" ] && break; sleep 0.1; done
  if [ -f "$store/port" ]; then
    wine "$bin/ReportPost.exe" "http://127.0.0.1:$(cat "$store/port")" demo-project || true
    for record in "$store"/requests/*.json; do
      [ -f "$record" ] || continue
      python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))
print("-- the collector received %s %s (%s, project %r, %d bytes): answered %s, problems: %s"
      % (r["method"], r["path"], r["kind"], r["project"], r["body_length"], r["answer"], r["problems"] or "none"))' "$record"
    done
  fi
  kill "$collector" 2>/dev/null || true
  wait "$collector" 2>/dev/null || true
  rm -rf "$store"
fi
if [ -f "$bin/KernelHost.exe" ]; then
  echo "== Kernel host: loading jobkernels.dll"
  wine "$bin/KernelHost.exe" demo "$bin/jobkernels.dll"
fi
