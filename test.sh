#!/usr/bin/env bash
# Runs every test: the Linux build and its tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Windows executable cross-built and tested under Wine.
set -euo pipefail
cd "$(dirname "$0")"

tools/ensure-packages.sh

for preset in native native-sanitize windows; do
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset"
    echo "== build $preset"
    cmake --build --preset "$preset"
    echo "== test $preset"
    ctest --preset "$preset"
done
echo "== all tests passed"
