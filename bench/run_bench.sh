#!/usr/bin/env bash
# Whole-run benchmark: generates carved-surface meshes of about 100k, 1M and 4M
# vertices and times lithoscribe-batch end to end with the common settings
# (auto rotation, outlier removal, BOTH, png), arrays off and on. Prints the
# per-stage times (from the runner's progress lines), the processor time (user +
# system, steadier than the wall time on a busy machine), the peak memory with
# its bytes per input point, and each stage's peak heap in use
# (LSC_STAGE_MEMORY; the resident size only ever grows, as freed memory is kept
# for reuse, so the heap in use is what tells the stages apart).
# TOOL=cloud times the Cloudlight tool instead, on generated LAS files (LAS 1.2,
# point format 1) with 0.1 % stray points above the panel; ARRAYS picks the
# array settings to run (default "off on").
#
#   bash bench/run_bench.sh [SIZES...]     e.g. bash bench/run_bench.sh 100000 1000000
#   TOOL=cloud ARRAYS=off bash bench/run_bench.sh 500000 4000000
#   TOOL=cloud ARRAYS=off bash bench/run_bench.sh 16000000     (about 0.45 GB of LAS, 1 min)
#   ARRAYS=off bash bench/run_bench.sh 8000000                 (the large mesh case)
#   TOOL=cloud ARRAYS=off bash bench/run_bench.sh 100000000    (2.8 GB of LAS, 20+ GB of
#                                                               memory: not for CI machines)
#
# BUILD (default build) and WORK (default /tmp/lithoscribe-bench) pick the build
# folder and the scratch folder; BATCH runs another lithoscribe-batch instead of
# the one built here (for instance one built from an earlier commit).
set -euo pipefail
cd "$(dirname "$0")/.."

SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100000 1000000 4000000)
BUILD="${BUILD:-build}"
WORK="${WORK:-/tmp/lithoscribe-bench}"
TOOL="${TOOL:-mesh}"
read -r -a ARRAY_MODES <<<"${ARRAYS:-off on}"
read -r -a EXTRA_OPTIONS <<<"${EXTRA:-}"
case "$TOOL" in
    mesh) scan=carved.ply; make_args=() ;;
    cloud) scan=carved.las; make_args=(--outliers 0.001) ;;
    *) echo "TOOL must be mesh or cloud" >&2; exit 2 ;;
esac

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target lithoscribe-batch lithoscribe-make-examples >/dev/null
BATCH="${BATCH:-$BUILD/src/cli/lithoscribe-batch}"
MAKE="$BUILD/src/cli/lithoscribe-make-examples"

printf '%-9s %-6s %8s %8s %8s %6s  %s\n' "$([ "$TOOL" = cloud ] && echo points || echo vertices)" arrays total_s cpu_s peak_MB B/pt "stages (s)"
for n in "${SIZES[@]}"; do
    in="$WORK/in_${TOOL}_$n"
    if [ ! -f "$in/$scan" ]; then
        "$MAKE" --single "$n" "${make_args[@]}" "$in/$scan" >/dev/null
    fi
    for arrays in "${ARRAY_MODES[@]}"; do
        out="$WORK/out_${TOOL}_${n}_$arrays"
        rm -rf "$out"
        # Earlier runs' files still waiting to reach the disk would slow this
        # run's writes (the kernel throttles writers past its dirty limits).
        sync
        extra=("${EXTRA_OPTIONS[@]}")
        [ "$arrays" = on ] && extra+=(--arrays)
        log="$WORK/run_${TOOL}_${n}_$arrays.log"
        LSC_STAGE_MEMORY=1 /usr/bin/time -v "$BATCH" "$TOOL" "$in" --output "$out" --rotate auto --clean \
            --type both --ext png "${extra[@]}" >"$log" 2>"$log.time"
        peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log.time")
        total=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log.time" |
            awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
        cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ {s += $2} END {print s}' "$log.time")
        # Stage times: the gap between one progress line and the next.
        stages=$(awk '
            /^\[1\/1 / {
                t = $2; sub(/s\]$/, "", t); $1 = ""; $2 = "";
                label = $0; sub(/^ *[^:]*: /, "", label); sub(/\.\.\.$/, "", label);
                if (prev != "") printf "%s=%.2f  ", prev, t - pt;
                prev = label; pt = t;
            }' "$log")
        # Each stage's peak heap in use, from the runner's "[memory]" lines.
        heap=$(awk '/^\[memory\] / {
                line = $0; sub(/^\[memory\] /, "", line);
                label = line; sub(/: peak .*/, "", label);
                mb = line; sub(/.*: peak /, "", mb); sub(/ MB in use.*/, "", mb);
                printf "%s=%.0f  ", label, mb;
            }' "$log.time")
        printf '%-9s %-6s %8.1f %8.1f %8.0f %6.0f  %s\n' "$n" "$arrays" "$total" "$cpu" "$((peak_kb / 1024))" \
            "$(awk -v kb="$peak_kb" -v n="$n" 'BEGIN { print kb * 1024 / n }')" "$stages"
        printf '%-9s %-6s %s\n' "" "" "heap in use (MB): $heap"
    done
done
