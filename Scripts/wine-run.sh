#!/usr/bin/env bash
# Runs a Windows program under the build's private Wine prefix. The prefix lives in the build
# folder (WINEPREFIX may override it); it is created on first use.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  # The program lives in <build>/bin; the prefix sits beside it.
  prog_dir=$(cd "$(dirname "$1")" && pwd)
  export WINEPREFIX="$(dirname "$prog_dir")/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
# Upload runs started here (and relaunched by attach runs) reach only a closed loopback port
# unless the caller names a service.
export VELTO_CRASH_REPORT_SERVICE_URL=${VELTO_CRASH_REPORT_SERVICE_URL:-http://127.0.0.1:1}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
"$(dirname "$0")/wine-prefix.sh" "$WINEPREFIX"
exec wine "$@"
