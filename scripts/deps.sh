#!/usr/bin/env bash
# Installs with apt-get what building and testing quorvel needs and is missing.
set -euo pipefail
# libarchive-dev: the header /SCAN is built against; libarchive13: the
# library it loads when it reads its first archive; zip and p7zip-full make the
# archives its tests read (no rar or lha maker is packaged). tmux and groff-base:
# the live-screen test and the man pages' check. chromium: the /LIST /HTML page
# rendered headless (that test skips without it).
pkgs=(g++ cmake ninja-build libgtest-dev libdbd-xbase-perl python3-dbf python3-dbfread faketime libarchive-dev libarchive13 zip p7zip-full tmux groff-base chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
