#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given); extra cmake
# arguments may follow. Prints the build directory's path last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
