#!/usr/bin/env bash
# Creates a Wine prefix once; later calls return at once. Safe when several tests start together.
set -euo pipefail
prefix=$1
[ -f "$prefix/.velto-ready" ] && exit 0
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9
[ -f "$prefix/.velto-ready" ] && exit 0
# Only a prefix that wineboot set up completely is marked ready; a failed one is tried again
# by the next call instead of being kept for good.
log=$(mktemp)
if ! WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$log" 2>&1; then
  echo "wine-prefix: wineboot -i failed for $prefix:" >&2
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
WINEPREFIX=$prefix wineserver -w
touch "$prefix/.velto-ready"
