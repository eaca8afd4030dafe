#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project, and fetches the
# source packages the build compiles itself. Quiet and quick when everything is present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
third=${VELTO_THIRD_PARTY_DIR:-$top/ThirdParty/src}

packages=(cmake ninja-build make g++ dpkg-dev
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
          wine wine64 rapidjson-dev libxxhash-dev libz-mingw-w64-dev googletest
          libbenchmark-dev xvfb xauth x11-apps imagemagick python3 openssl lldb-14)

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

updated=0
apt_update() {
  if [ $updated = 0 ]; then "${sudo_cmd[@]}" apt-get update -qq; updated=1; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Source entries mirror the binary entries the machine already has, so no archive host is
# written down anywhere in the project.
have_deb_src() {
  grep -rhsE '^\s*(Types:.*deb-src|deb-src\s)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
       /etc/apt/sources.list.d/*.sources >/dev/null 2>&1
}
add_deb_src() {
  # Only the entries of the system's own release (suite "<codename>" or "<codename>-..."):
  # other repositories may publish no sources, and their failure would stop apt-get update.
  local apt=${VELTO_APT_DIR:-/etc/apt} codename stanzas lines
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "setup: cannot tell the release codename" >&2; exit 1; }
  stanzas=$(mktemp) lines=$(mktemp)
  for f in "$apt"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Each stanza whose Types include deb, copied with Types: deb-src.
    awk -v codename="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
         { n = split($0, row, "\n"); deb = 0; release = 0; out = ""
           for (i = 1; i <= n; i++) {
             if (row[i] ~ /^Types:/) {
               if ((" " row[i] " ") ~ / deb /) deb = 1
               row[i] = "Types: deb-src"
             }
             if (row[i] ~ /^Suites:/) {
               m = split(row[i], suites, /[ \t]+/)
               for (j = 2; j <= m; j++)
                 if (suites[j] == codename || index(suites[j], codename "-") == 1) release = 1
             }
             out = out (i > 1 ? "\n" : "") row[i]
           }
           if (deb && release) print out }' "$f" >> "$stanzas"
  done
  for f in "$apt"/sources.list "$apt"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # "deb [options] URI suite components": the suite is the second word after the options.
    sed -nE 's/^\s*deb\s+(\[[^]]*\]\s+)?/\1/p' "$f" |
      awk -v codename="$codename" '{ opts = ""; if ($0 ~ /^\[/) { opts = substr($0, 1, index($0, "]")); $0 = substr($0, index($0, "]") + 1) }
                                    if ($2 == codename || index($2, codename "-") == 1) print "deb-src " opts $0 }' >> "$lines"
  done
  [ -s "$stanzas" ] && "${sudo_cmd[@]}" install -m 0644 "$stanzas" "$apt/sources.list.d/velto-deb-src.sources"
  [ -s "$lines" ] && "${sudo_cmd[@]}" install -m 0644 "$lines" "$apt/sources.list.d/velto-deb-src.list"
  rm -f "$stanzas" "$lines"
}

# Runs a step quietly; when it fails, shows what it printed and stops with the step's name.
run_step() {  # what, command...
  local what=$1 log
  shift
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    echo "setup: $what failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

fetch_source() {  # name, marker file inside the unpacked tree
  local name=$1 marker=$2 dsc
  if compgen -G "$third/$name-*/$marker" >/dev/null; then return; fi
  if ! have_deb_src; then add_deb_src; updated=0; fi
  apt_update
  mkdir -p "$third"
  echo "setup: fetching the $name source package"
  (cd "$third" && run_step "apt-get source $name" apt-get source -qq --download-only "$name")
  for dsc in "$third/$name"_*.dsc; do
    # Unpacked without the Debian patches where the format allows it, as it is otherwise.
    (cd "$third" && dpkg-source -x --skip-patches "$dsc" >/dev/null 2>&1) ||
      (cd "$third" && run_step "dpkg-source -x $(basename "$dsc")" dpkg-source -x "$dsc")
  done
  compgen -G "$third/$name-*/$marker" >/dev/null || { echo "setup: could not unpack $name" >&2; exit 1; }
}

fetch_source mbedtls library/md5.c
fetch_source mimalloc src/alloc.c
