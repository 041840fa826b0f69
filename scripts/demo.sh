#!/usr/bin/env bash
# Builds quorvel if needed and shows it at work on a demo board.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then "$root/scripts/deps.sh"; fi
"$root/scripts/build.sh" "$root/build" >/dev/null
bin=$root/build/quorvel
echo "\$ quorvel /HELP"
"$bin" /HELP
echo
echo "\$ quorvel"
"$bin" || true
