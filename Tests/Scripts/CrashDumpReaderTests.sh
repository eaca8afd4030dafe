#!/usr/bin/env bash
# A real crash of the sample game handled by the real crash handler under Wine, read back by
# readers that share no code with the handler: lldb-14 opens the minidump and lists the crashing
# thread with its exception and the game's modules, and Python's json module parses the report.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$top/build/win/bin
fail() {
  echo "FAIL: $*"
  exit 1
}
[ -f "$bin/SampleGame.exe" ] || fail "build/win/bin/SampleGame.exe is missing"
command -v lldb-14 >/dev/null || fail "lldb-14 is missing (Scripts/setup.sh installs it)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=${WINEPREFIX:-$top/build/win/wineprefix}
"$top/Scripts/wine-prefix.sh" "$WINEPREFIX" >/dev/null
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir "$work/reports"
reports=$(winepath -w "$work/reports")
report=$(winepath -w "$work/report.json")
appid=5b2f7c1e-3a4d-4e8f-9b1c-0d2e3f4a5b6c

output=$(wine "$bin/SampleGame.exe" --timeout-ms 20000 \
  --message "SetShowDialog|false" --message "SetCrashReportPath|$reports" \
  --message "SetQuorixCrashFilePath|$report" --message "SetCrashReportingEnabled|false" \
  --message "SetMetaData|ReportJson|{\"appid\":\"$appid\",\"name\":\"Sample Game\"}" \
  crash 2>&1)
dump=$(ls "$work"/reports/Crash_*/crash.dmp 2>/dev/null | head -1)
[ -n "$dump" ] || fail "no crash.dmp was written: $output"

lldb=$(lldb-14 --batch -c "$dump" -o "thread list" -o "image list" 2>&1)
grep -qi 'stop reason = Exception 0xc0000005' <<<"$lldb" || fail "lldb shows no access violation: $lldb"
grep -q 'SampleGame.exe' <<<"$lldb" || fail "lldb lists no SampleGame.exe module: $lldb"
grep -qi 'ntdll.dll' <<<"$lldb" || fail "lldb lists no ntdll.dll module: $lldb"

python3 - "$work/report.json" <<'PY' || fail "the report is not the expected JSON: $(cat "$work/report.json")"
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
assert report["appid"] == "5b2f7c1e-3a4d-4e8f-9b1c-0d2e3f4a5b6c", report["appid"]
assert report["has_native_crash"] is True
threads = report["native_crash"]["threads"]
crashed = [t for t in threads if t["crashed"]]
assert len(crashed) == 1, [t["name"] for t in threads]
assert any("samplegame" in f["image_name"].lower() for f in crashed[0]["frames"]), crashed[0]["frames"]
PY
[ -n "${VELTO_SHOW:-}" ] && echo "$lldb"
echo "PASS"
