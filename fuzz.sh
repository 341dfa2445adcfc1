#!/usr/bin/env bash
# A fuzzing campaign on one target: ./fuzz.sh TARGET SECONDS
#   TARGET: job, command_tail, hive, log or image
# Starts from the committed seeds; what it finds new goes to build/fuzz/corpus/TARGET, and a
# crashing input to build/fuzz/crashes/. Fix the bug, and keep the input in
# fuzz/regressions/TARGET: every campaign replays those first. It ends with one line per function
# of the save, the log rules and the disk scan: the edges reached, and the branches and regions
# of the function's source (tools/fuzz_coverage.py).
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

# The same inputs, and what the campaign added, replayed once through the build with
# source-based coverage: the edges and the branches reached in the save, the log rules and
# the disk scan, as the campaign ends.
[ -f build/fuzz-coverage/CMakeCache.txt ] || cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage --target "fuzz_$target" >/dev/null
rm -f "build/fuzz-coverage/$target"-*.profraw
LLVM_PROFILE_FILE="build/fuzz-coverage/$target-%p.profraw" build/fuzz-coverage/fuzz/"fuzz_$target" \
    -runs=0 "build/fuzz/corpus/$target" "fuzz/corpus/$target" "build/fuzz/variants/$target" \
    $( [ -d "fuzz/regressions/$target" ] && echo "fuzz/regressions/$target" ) \
    > "build/fuzz-coverage/$target.replay" 2>&1 ||
    { echo "fuzz.sh: the replay for coverage failed, see build/fuzz-coverage/$target.replay"; status=1; }
llvm-profdata merge -o "build/fuzz-coverage/$target.profdata" "build/fuzz-coverage/$target"-*.profraw
llvm-cov export build/fuzz-coverage/fuzz/"fuzz_$target" \
    -instr-profile="build/fuzz-coverage/$target.profdata" > "build/fuzz-coverage/$target.json"
/usr/bin/python3 tools/fuzz_coverage.py "build/fuzz/$target.coverage" "build/fuzz-coverage/$target.json" \
    HiveFile::SaveInPlace HiveFile::SaveWhole WriteUnderLog ReconcileInPlace PatchValue \
    WhyLogDoesNotCount WhyLogIsNotOurs ChooseSave MakeLogEntry ReplayLogs ScanPartitions ScanGpt \
    ScanLogical NtfsVolume::Mount NtfsVolume::Write NtfsVolume::DataClusters \
    NtfsVolume::SetDirtyFlag FindVolumeFlags
exit "$status"
