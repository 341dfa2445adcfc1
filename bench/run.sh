#!/usr/bin/env bash
# Builds what the benchmarks need and prints one table of their figures, with the machine.
# BENCH_ROUNDS sets the rounds of the side-by-side runs (21 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/ensure-packages.sh
for preset in native windows; do
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
done
cmake --build --preset native --target adaptervalue make_sample_hive replay_hive walk_benchmark >/dev/null
cmake --build --preset windows --target AdapterValue DialogFloor >/dev/null

echo "Machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)," \
     "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(. /etc/os-release && echo "$PRETTY_NAME"), $(/usr/lib/wine/wine64 --version)"
echo
/usr/bin/python3 bench/report.py build/native build/windows build/bench
