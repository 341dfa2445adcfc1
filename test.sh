#!/usr/bin/env bash
# Runs every test: the Linux build and its tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows executable cross-built and tested under Wine, and
# the release artifacts (the ZIP and the Debian package) as users get them, and that a second
# release build elsewhere gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")"

tools/ensure-packages.sh

echo "== the code follows .clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

for preset in native native-sanitize windows; do
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset"
    echo "== build $preset"
    cmake --build --preset "$preset"
    echo "== test $preset"
    ctest --preset "$preset"
done
echo "== fuzz each input for a bounded time"
mkdir -p build/fuzz
for target in command_tail job hive log image; do
    if ./fuzz.sh "$target" 20 > "build/fuzz/$target.log" 2>&1; then
        echo "$target: $(grep -E '^Done ' "build/fuzz/$target.log"), no crash"
        grep -E '^coverage: ' "build/fuzz/$target.log" | sed 's/^/    /' || true
    else
        cat "build/fuzz/$target.log"
        exit 1
    fi
done
echo "== test the release artifacts"
/usr/bin/python3 tests/package/test_packages.py build/native build/windows
echo "== the release build gives the same bytes twice, at two paths"
tests/package/check_reproducible.sh
echo "== all tests passed"
