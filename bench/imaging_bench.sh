#!/usr/bin/env bash
# Builds and runs the scan imaging benchmarks in build-bench (Release).
# Extra arguments go to the benchmark, e.g. --benchmark_filter='/1000'.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LSC_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLITHOSCRIBE_BUILD_GUI=OFF -DLITHOSCRIBE_BUILD_TESTS=OFF -DLITHOSCRIBE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target imaging_bench -j2
"$build/bench/imaging_bench" "$@"
