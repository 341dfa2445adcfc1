#!/usr/bin/env bash
# A fuzzing campaign on one target: ./fuzz.sh TARGET SECONDS
#   TARGET: job, command_tail, hive or log
# Starts from the committed seeds; what it finds new goes to build/fuzz/corpus/TARGET, and a
# crashing input to build/fuzz/crashes/. Fix the bug, and keep the input in
# fuzz/regressions/TARGET: every campaign replays those first.
set -euo pipefail
cd "$(dirname "$0")"
target=${1:?usage: ./fuzz.sh TARGET SECONDS}
seconds=${2:?usage: ./fuzz.sh TARGET SECONDS}
[ -d "fuzz/corpus/$target" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }

[ -f build/fuzz/CMakeCache.txt ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target" >/dev/null
mkdir -p "build/fuzz/corpus/$target" build/fuzz/crashes
build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/crashes/"$target"- -print_final_stats=1 \
    "build/fuzz/corpus/$target" "fuzz/corpus/$target" \
    $( [ -d "fuzz/regressions/$target" ] && echo "fuzz/regressions/$target" )
