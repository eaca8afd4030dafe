#!/usr/bin/env bash
# Creates a Wine prefix once; later calls return at once. Safe when several tests start together.
set -euo pipefail
prefix=$1
[ -f "$prefix/.velto-ready" ] && exit 0
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9
[ -f "$prefix/.velto-ready" ] && exit 0
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
WINEPREFIX=$prefix wineserver -w
touch "$prefix/.velto-ready"
