#!/usr/bin/env bash
# The release build done twice, from copies of this tree at two different paths, some seconds
# apart, and its four artifacts compared byte for byte. The date is the last commit's, as in a
# clone, given through SOURCE_DATE_EPOCH since the copies are no checkouts.
set -euo pipefail
cd "$(dirname "$0")/../.."
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
version=$(sed -n 's/^project(AdapterValue VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d /tmp/adaptervalue-reproducible-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

release() {  # DIRECTORY
    mkdir -p "$1"
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            [ -e "$file" ] && cp --parents -p -t "$1" "$file"
        done
    for preset in native windows; do
        (cd "$1" && cmake --preset "$preset" -DBUILD_TESTING=OFF >/dev/null &&
            cmake --build --preset "$preset" >/dev/null &&
            cd "build/$preset" && cpack >/dev/null 2>&1)
    done
}

first=$work/a/adaptervalue
second=$work/somewhere/else/entirely/adaptervalue
release "$first"
sleep 2
(umask 077 && release "$second")

status=0
for artifact in windows/AdapterValue.exe native/adaptervalue \
                "windows/AdapterValue-$version-win64.zip" "native/adaptervalue_${version}_amd64.deb"; do
    if difference=$(cmp "$first/build/$artifact" "$second/build/$artifact" 2>&1); then
        echo "$(basename "$artifact"): the same bytes ($(sha256sum < "$first/build/$artifact" | cut -c1-16)...)"
    else
        offset=$(sed -n 's/.* byte \([0-9]*\),.*/\1/p' <<< "$difference")
        echo "$(basename "$artifact"): the two builds differ, first at offset $((${offset:-1} - 1))" \
             "($difference)"
        status=1
    fi
done
exit $status
