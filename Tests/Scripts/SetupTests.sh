#!/usr/bin/env bash
# Scripts/setup.sh fetching a source package into an empty folder with an apt-get stand-in whose
# "source" fails: set-up stops with the step's name and apt-get's own message. Needs root, as
# set-up calls apt-get through sudo otherwise (which would not find the stand-in).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: set-up runs apt-get through sudo for other users"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$work/bin" "$work/apt/sources.list.d" "$work/src"
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
case "$1" in
source)
  echo "E: Unable to find a source package for the requested name" >&2
  exit 100
  ;;
esac
exit 0
STUB
chmod +x "$work/bin/apt-get"

if output=$(PATH="$work/bin:$PATH" VELTO_APT_DIR="$work/apt" VELTO_THIRD_PARTY_DIR="$work/src" \
  "$top/Scripts/setup.sh" 2>&1); then
  fail "a failed apt-get source was reported as success"
fi
grep -q "setup: apt-get source mbedtls failed" <<<"$output" || fail "the failed step is not named: $output"
grep -q "Unable to find a source package" <<<"$output" || fail "apt-get's message was not shown: $output"
echo "PASS"
