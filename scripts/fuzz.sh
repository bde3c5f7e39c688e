#!/usr/bin/env bash
# Runs one fuzz target for a while:
#   bash scripts/fuzz.sh NAME SECONDS [extra libFuzzer arguments]
# e.g. bash scripts/fuzz.sh mesh 900 -max_len=65536
#
# Builds fuzz/NAME_fuzz.cpp in build-fuzz (clang, RelWithDebInfo, libFuzzer with
# ASan + UBSan), copies the seeds listed in fuzz/NAME.seeds into a scratch corpus
# under build-fuzz/fuzz-work/NAME/, fuzzes for SECONDS and prints the execution
# count. Inputs that crash land in build-fuzz/fuzz-work/NAME/crashes/; keep the
# ones worth keeping under tests/fixtures/fuzz/NAME/ with the fix, where the
# replay test runs them on every build.
#
# NAME.seeds: one seed file or folder per line, relative to the repository
# (folders are taken whole, not recursively); "prefix .EXT HH" lines make the
# script put the byte 0xHH in front of every *.EXT seed and skip files whose
# extension has no prefix (for targets that pick the file type from byte one).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 2 ]]; then
    echo "usage: $0 NAME SECONDS [libFuzzer arguments]" >&2
    exit 2
fi
name=$1
seconds=$2
shift 2
target="${name}_fuzz"
if [[ ! -f "fuzz/$target.cpp" ]]; then
    echo "no fuzz target fuzz/$target.cpp" >&2
    exit 2
fi

BUILD="${BUILD:-build-fuzz}"
JOBS="${JOBS:-2}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLITHOSCRIBE_FUZZ=ON -DLITHOSCRIBE_BUILD_GUI=OFF -DLITHOSCRIBE_BUILD_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$BUILD" -j "$JOBS" --target "$target"

work="$BUILD/fuzz-work/$name"
corpus="$work/corpus"
crashes="$work/crashes"
mkdir -p "$corpus" "$crashes"

# Seeds go into the scratch corpus under their content hash, so runs add to it
# without duplicates; the seed folders themselves are only read.
declare -A prefix=()
seed_paths=()
if [[ -f "fuzz/$name.seeds" ]]; then
    while read -r line; do
        line="${line%%#*}"
        [[ -z "${line// }" ]] && continue
        if [[ $line =~ ^prefix[[:space:]]+(\.[^[:space:]]+)[[:space:]]+([0-9A-Fa-f]{2})[[:space:]]*$ ]]; then
            prefix["${BASH_REMATCH[1],,}"]="${BASH_REMATCH[2]}"
        else
            seed_paths+=("$(echo "$line" | sed 's/[[:space:]]*$//')")
        fi
    done <"fuzz/$name.seeds"
fi
copied=0
add_seed() {
    local file=$1 ext hex tmp
    ext=".${file##*.}"
    ext="${ext,,}"
    tmp="$work/seed.tmp"
    if [[ ${#prefix[@]} -gt 0 ]]; then
        hex="${prefix[$ext]:-}"
        [[ -z $hex ]] && return 0
        { printf "\\x$hex"; cat "$file"; } >"$tmp"
    else
        cat "$file" >"$tmp"
    fi
    mv "$tmp" "$corpus/$(sha1sum "$tmp" | cut -c1-40)"
    copied=$((copied + 1))
}
for p in "${seed_paths[@]}"; do
    if [[ -d $p ]]; then
        for f in "$p"/*; do
            [[ -f $f ]] && add_seed "$f"
        done
    elif [[ -f $p ]]; then
        add_seed "$p"
    else
        echo "seed $p not found, skipped" >&2
    fi
done
echo "seeds: $copied copied into $corpus ($(ls "$corpus" | wc -l) inputs in the corpus)"

log="$work/fuzz-$(date -u +%Y%m%dT%H%M%SZ).log"
stamp="$work/.run-start"
touch "$stamp"
status=0
(
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    exec nice -n 10 "$BUILD/fuzz/$target" "$corpus" -max_total_time="$seconds" \
        -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$crashes/" "$@"
) >"$log" 2>&1 || status=$?

tail -n 40 "$log"
# The run's own total; with -fork the workers print their own statistics, so
# the parent's last progress line ("#N: cov: ...") counts them all.
execs=$(grep -o 'Done [0-9]* runs' "$log" | grep -o '[0-9]*' | tail -n1 || true)
if [[ -z $execs && " $* " != *" -fork="* ]]; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n1 || true)
fi
if [[ -z $execs ]]; then
    execs=$(grep -o '^#[0-9]*' "$log" | tr -d '#' | tail -n1 || true)
fi
echo "target: $target, time limit: $seconds s, executions: ${execs:-unknown}, log: $log"
mapfile -t found < <(find "$crashes" -type f -newer "$stamp")
if [[ ${#found[@]} -gt 0 ]]; then
    echo "saved inputs that failed:"
    printf '  %s\n' "${found[@]}"
fi
# A crashed run leaves its scratch folder (/tmp/lsc-fuzz-PID) behind.
for dir in /tmp/lsc-fuzz-*; do
    pid="${dir##*-}"
    if [[ -d $dir && $pid =~ ^[0-9]+$ ]] && [[ ! -d /proc/$pid ]]; then
        rm -rf -- "$dir"
    fi
done
exit "$status"
