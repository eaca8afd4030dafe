#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project, and fetches the
# source packages the build compiles itself. Quiet and quick when everything is present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
third=$top/ThirdParty/src

packages=(cmake ninja-build make g++ dpkg-dev
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
          wine wine64 rapidjson-dev libxxhash-dev libz-mingw-w64-dev googletest
          libbenchmark-dev xvfb xauth x11-apps imagemagick)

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
  local out=/etc/apt/sources.list.d/velto-deb-src.sources tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Copy each stanza whose Types include deb, with Types: deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         { n = split($0, lines, "\n"); keep = 0; out = ""
           for (i = 1; i <= n; i++) {
             if (lines[i] ~ /^Types:/) {
               if ((" " lines[i] " ") ~ / deb /) keep = 1
               lines[i] = "Types: deb-src"
             }
             out = out (i > 1 ? "\n" : "") lines[i]
           }
           if (keep) print out }' "$f" >> "$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^\s*deb(\s+\[[^]]*\])?\s+/deb-src\1 /p' "$f" >> "$tmp"
  done
  if grep -q 'deb-src' "$tmp"; then
    case "$(head -c 200 "$tmp")" in
      Types:*) "${sudo_cmd[@]}" install -m 0644 "$tmp" "$out" ;;
      *) "${sudo_cmd[@]}" install -m 0644 "$tmp" "${out%.sources}.list" ;;
    esac
  fi
  rm -f "$tmp"
}

fetch_source() {  # name, marker file inside the unpacked tree
  local name=$1 marker=$2
  if compgen -G "$third/$name-*/$marker" >/dev/null; then return; fi
  if ! have_deb_src; then add_deb_src; updated=0; fi
  apt_update
  mkdir -p "$third"
  echo "setup: fetching the $name source package"
  (cd "$third" && apt-get source -qq --download-only "$name" >/dev/null 2>&1 &&
     for d in "$name"_*.dsc; do dpkg-source -x --skip-patches "$d" >/dev/null 2>&1 || dpkg-source -x "$d" >/dev/null; done)
  compgen -G "$third/$name-*/$marker" >/dev/null || { echo "setup: could not unpack $name" >&2; exit 1; }
}

fetch_source mbedtls library/md5.c
fetch_source mimalloc src/alloc.c
