#!/usr/bin/env bash
# Scripts/wine-prefix.sh against a wineboot that fails and then succeeds (stand-ins first on the
# PATH, so no Wine runs): a failed set-up stops with wineboot's message and leaves the prefix
# unmarked, and the next call tries again.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir "$work/bin"
cat >"$work/bin/wineboot" <<'STUB'
#!/usr/bin/env bash
echo "wineboot: could not start the prefix's services" >&2
exit "${STUB_WINEBOOT_STATUS:-0}"
STUB
printf '#!/usr/bin/env bash\nexit 0\n' >"$work/bin/wineserver"
chmod +x "$work/bin/wineboot" "$work/bin/wineserver"
prefix=$work/prefix

if output=$(PATH="$work/bin:$PATH" STUB_WINEBOOT_STATUS=1 "$top/Scripts/wine-prefix.sh" "$prefix" 2>&1); then
  fail "a failed wineboot was reported as success"
fi
grep -q "could not start the prefix's services" <<<"$output" || fail "wineboot's message was not shown: $output"
[ ! -e "$prefix/.velto-ready" ] || fail "a prefix whose wineboot failed was marked ready"

PATH="$work/bin:$PATH" STUB_WINEBOOT_STATUS=0 "$top/Scripts/wine-prefix.sh" "$prefix" >/dev/null 2>&1 ||
  fail "the next call did not set the prefix up"
[ -e "$prefix/.velto-ready" ] || fail "the prefix set up by the next call is not marked ready"
echo "PASS"
