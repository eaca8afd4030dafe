#!/usr/bin/env bash
# The main jobs: a sample host that loads the job library and runs kernels, and the sample game
# watched by the crash handler, whose relaunched upload run sends what was left for it to the
# loopback collector; the demo ends with what the collector received.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=$top/build/win/wineprefix WINEDEBUG=-all
"$top/Scripts/wine-prefix.sh" "$WINEPREFIX"
bin=$top/build/win/bin
store=$(mktemp -d)
logs=$(mktemp -d)
collector=
cleanup() {
  [ -n "$collector" ] && kill "$collector" 2>/dev/null || true
  rm -rf "$store" "$logs"
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

if [ -f "$bin/KernelHost.exe" ]; then
  echo "== Kernel host: loading jobkernels.dll"
  wine "$bin/KernelHost.exe" demo "$bin/jobkernels.dll"
fi

# Uploads go to the loopback collector only, never to the built-in service hosts.
python3 "$bin/loopback_collector.py" --store "$store" --log "$store/collector.log" --idle-seconds 120 &
collector=$!
for _ in $(seq 100); do [ -f "$store/port" ] && break; sleep 0.1; done
[ -f "$store/port" ] || { echo "the loopback collector did not start" >&2; exit 1; }
service="http://127.0.0.1:$(cat "$store/port")"
export VELTO_CRASH_REPORT_SERVICE_URL=$service

if [ -f "$bin/ReportPost.exe" ]; then
  echo "== Report cache and HTTP transport: a cached report posted to the loopback collector"
  wine "$bin/ReportPost.exe" "$service" demo-project || true
  echo "== Left for the next upload run: a cached report and a pending QVR crash file"
  wine "$bin/ReportPost.exe" --leave-for-upload demo-upload || true
fi
if [ -f "$bin/SampleGame.exe" ]; then
  echo "== Crash handler: attach mode, messages, then the game's terminate event"
  VELTO_CRASH_HANDLER_LOGS_DIR="$(winepath -w "$logs")" wine "$bin/SampleGame.exe" \
    --handler-args --enable-file-log \
    --message "SetAppName|Sample Game" --message "SetInfo|1.0" --message "AddFile|C:/logs/player.log|Player log" \
    --message "RecordLogMessage|Level loaded|1700000000000|42|3" --message "SetMetaData|UserId|12345" \
    --message "SetAnalyticsURL|$service/v1/events" \
    terminate
  echo "== Upload mode: the handler relaunched itself and sends what was left for it"
  for _ in $(seq 200); do
    [ "$(ls "$store/requests" 2>/dev/null | grep -c '\.json$')" -ge 3 ] && break
    sleep 0.1
  done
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
    --message "SetAnalyticsURL|$service/v1/events" \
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
  echo "== Upload mode: the crash run's relaunched upload run sends the report the crash cached"
  for _ in $(seq 200); do
    [ "$(ls "$store/requests" 2>/dev/null | grep -c '\.json$')" -ge 4 ] && break
    sleep 0.1
  done
fi

echo "== The loopback collector received:"
for record in "$store"/requests/*.json; do
  [ -f "$record" ] || continue
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))
print("-- %s %s (%s, project %r, %d bytes): answered %s, problems: %s"
      % (r["method"], r["path"], r["kind"], r["project"], r["body_length"], r["answer"], r["problems"] or "none"))' "$record"
done
