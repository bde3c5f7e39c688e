#!/usr/bin/env bash
# Builds the scan imaging benchmarks (Release, in build-bench unless
# LSC_BENCH_BUILD_DIR says otherwise) and runs every case in a process of its
# own, so that each peak_rss_MB belongs to that case alone.
# Usage: bench/imaging_bench.sh [size ...]   sizes: 1000 (1M points), 2000 (4M)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LSC_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLITHOSCRIBE_BUILD_GUI=OFF -DLITHOSCRIBE_BUILD_TESTS=OFF -DLITHOSCRIBE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target imaging_bench -j2
sizes=("$@")
[ "${#sizes[@]}" -eq 0 ] && sizes=(1000 2000)
for size in "${sizes[@]}"; do
    for stage in Rasterise TopoMaps Enhance WholeScan ReliefMaps; do
        "$build/bench/imaging_bench" --benchmark_filter="^BM_${stage}/${size}/" 2>/dev/null | grep '^BM_'
    done
done
"$build/bench/imaging_bench" --benchmark_filter='^BM_TopoSigma' 2>/dev/null | grep '^BM_'
"$build/bench/imaging_bench" --benchmark_filter='^BM_GaussianAccuracy' 2>/dev/null | grep '^BM_'
