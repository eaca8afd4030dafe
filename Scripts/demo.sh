#!/usr/bin/env bash
# The main job: a sample host loads the job library and runs kernels.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=$top/build/win/wineprefix WINEDEBUG=-all
"$top/Scripts/wine-prefix.sh" "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
bin=$top/build/win/bin
if [ -f "$bin/KernelHost.exe" ]; then
  echo "== Kernel host: loading jobkernels.dll"
  wine "$bin/KernelHost.exe" demo "$bin/jobkernels.dll"
fi
