#!/usr/bin/env bash
# Runs every test: the Linux build and its tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Windows executable cross-built and tested under Wine.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake make g++ googletest
          g++-mingw-w64-x86-64 mingw-w64-tools wine64
          libhivex-dev libhivex-bin reglookup python3 python3-pefile)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

for preset in native native-sanitize windows; do
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset"
    echo "== build $preset"
    cmake --build --preset "$preset"
    echo "== test $preset"
    ctest --preset "$preset"
done
echo "== all tests passed"
