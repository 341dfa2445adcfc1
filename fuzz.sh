#!/usr/bin/env bash
# A fuzzing campaign on one target: ./fuzz.sh TARGET SECONDS
#   TARGET: job, command_tail, hive, log or image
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
rm -rf "build/fuzz/variants/$target"
/usr/bin/python3 tools/fuzz_variants.py "$target" "fuzz/corpus/$target" "build/fuzz/variants/$target"
status=0
build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/crashes/"$target"- -print_final_stats=1 -print_coverage=1 \
    "build/fuzz/corpus/$target" "fuzz/corpus/$target" "build/fuzz/variants/$target" \
    $( [ -d "fuzz/regressions/$target" ] && echo "fuzz/regressions/$target" ) \
    > "build/fuzz/$target.coverage" 2>&1 || status=$?
grep -v -e '^COVERED_FUNC' -e '^UNCOVERED_FUNC' -e '^  UNCOVERED_PC' "build/fuzz/$target.coverage"
# The edges reached in the save and the log rules, as the campaign ends.
for function in HiveFile::SaveInPlace HiveFile::SaveWhole WriteUnderLog ReconcileInPlace \
        PatchValue WhyLogDoesNotCount WhyLogIsNotOurs ChooseSave MakeLogEntry ReplayLogs \
        ScanPartitions ScanGpt ScanLogical NtfsVolume::Mount NtfsVolume::Write NtfsVolume::DataClusters \
        NtfsVolume::SetDirtyFlag FindVolumeFlags; do
    grep -E "^(UN)?COVERED_FUNC: .* edges: [0-9]+/[0-9]+ (\(anonymous namespace\)::)?$function[[(]" \
        "build/fuzz/$target.coverage" | sed -E "s|.* edges: ([0-9]+/[0-9]+) .*|coverage: $function \1 edges|" |
        sort -u || true
done
exit "$status"
