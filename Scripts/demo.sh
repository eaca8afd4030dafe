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
  echo "== Crash handler: a real crash of the game, handled end to end (editor mode)"
  out=$(mktemp -d)
  win() { winepath -w "$1" 2>/dev/null; }
  mkdir -p "$out/reports" "$out/game"
  printf 'Level loaded\nPlayer spawned\n' >"$out/game/player.log"
  cp "$bin/BugReporterStub.exe" "$out/BugReporter.exe"
  # The progress window only where there is a display to show it on.
  show=false
  [ -n "${DISPLAY:-}" ] && show=true
  VELTO_CRASH_HANDLER_LOGS_DIR="$(win "$logs")" wine "$bin/SampleGame.exe" \
    --handler-args "--enable-file-log --terminate" --timeout-ms 60000 \
    --message "SetShowDialog|$show" --message "SetAppName|Sample Game" --message "SetInfo|1.0" \
    --message "SetIsEditor|true" --message "SetCrashReportPath|$(win "$out/reports")" \
    --message "SetAnalyticsCrashFilePath|$(win "$out/crash.qvr")" \
    --message "SetAnalyticsCrashEventString|{\"appid\":\"demo\",\"runmode\":\"editor\"}
{\"type\":\"analytics.crash\",\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":{}}}}" \
    --message "SetMetaData|ReportJson|{\"appid\":\"5b2f7c1e-3a4d-4e8f-9b1c-0d2e3f4a5b6c\",\"name\":\"Sample Game\"}" \
    --message "SetQuorixCrashFilePath|$(win "$out/report.json")" \
    --message "AddFile|$(win "$out/game/player.log")|Player log" \
    --message "SetBugReporterAppPath|\"$(win "$out/BugReporter.exe")\" --hash <crashReportHash> <attachFile:--file <file>>" \
    crash >"$out/run.txt" 2>&1 || true
  tr -d '\r' <"$out/run.txt"
  for _ in $(seq 100); do [ -f "$out/BugReporter.exe.args.txt" ] && break; sleep 0.1; done
  python3 "$top/Scripts/demo-crash-summary.py" "$out" "$bin" || true
  rm -rf "$out"
  for log in "$logs"/VeltoCrashHandler_*.log; do
    [ -f "$log" ] || continue
    echo "-- kept log file $(basename "$log") ($(wc -l <"$log") lines)"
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
