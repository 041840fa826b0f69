#!/usr/bin/env bash
# Installs the test dependencies, builds, and runs every test twice: once in
# a normal build and once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)

echo "== build"
"$root/scripts/build.sh" "$root/build"
echo "== tests"
(cd "$root/build" && ctest --output-on-failure -j"$jobs")

echo "== build (sanitizers)"
"$root/scripts/build.sh" "$root/build-asan" -DQUORVEL_SANITIZE=ON
echo "== tests (sanitizers)"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")
