#!/usr/bin/env bash
# Builds in release mode and runs every benchmark; each prints its figures
# and its ratios against a baseline measured in the same run.
# Usage: scripts/bench.sh [name-pattern] (e.g. scripts/bench.sh engine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DQUORVEL_BENCHMARKS=ON >/dev/null
cmake --build "$root/build-release" -j"$(nproc)" >/dev/null
for b in "$root"/build-release/bench/*_bench; do
  case "$(basename "$b")" in *${1:-}*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
