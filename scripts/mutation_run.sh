#!/usr/bin/env bash
# Seeded mutants of the shared fixtures through both batch commands:
#   bash scripts/mutation_run.sh [options]
#
#   --build DIR      the build holding tests/lithoscribe-mutate and
#                    src/cli/lithoscribe-batch (default: build)
#   --seed S         the mutation seed (default 1)
#   --count N        mutants of each kind, point files and meshes (default 300)
#   --kinds LIST     cloud, mesh or cloud,mesh (default cloud,mesh)
#   --timeout SEC    a batch still running after SEC seconds is a hang (default 900)
#   --max-vm SIZE    run the batches with this address-space limit (ulimit -v;
#                    e.g. 6G), so that a runaway allocation fails instead of
#                    taking the machine's memory
#   --options "..."  extra runner options for both batches (e.g. "--clean --rotate auto")
#   --worst K        run the K slowest mutants of each batch again alone, for
#                    their own time and peak memory (default 0)
#   --quick          only the smaller sources (for the test run)
#   --work DIR       where mutants and outputs go (default BUILD/mutation-run-S);
#                    emptied first
#
# Checks for each batch: exit status 0 or 4, no signal, no timeout, a summary
# holding exactly one row for every mutant. Prints the wall time and the peak
# memory of each batch (/usr/bin/time -v), its rows (done / ERROR), and the
# slowest scans and largest rasters. Exit status: 0 when every check held,
# 1 when one did not, 2 for a usage error.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

BUILD=build seed=1 count=300 kinds=cloud,mesh timeout=900 max_vm="" options="" worst=0
quick=0 work=""
while [[ $# -gt 0 ]]; do
    case $1 in
        --build) BUILD=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --count) count=$2; shift 2 ;;
        --kinds) kinds=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --max-vm) max_vm=$2; shift 2 ;;
        --options) options=$2; shift 2 ;;
        --worst) worst=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --work) work=$2; shift 2 ;;
        -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "mutation_run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
mutate="$BUILD/tests/lithoscribe-mutate"
batch="$BUILD/src/cli/lithoscribe-batch"
for tool in "$mutate" "$batch"; do
    if [[ ! -x $tool ]]; then
        echo "mutation_run.sh: $tool is not built" >&2
        exit 2
    fi
done
if [[ ! -x /usr/bin/time ]]; then
    echo "mutation_run.sh: /usr/bin/time is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
fi
fixtures="${LSC_SHARED_FIXTURES:-$repo/../shared/fixtures}"
if [[ ! -d $fixtures ]]; then
    echo "mutation_run.sh: no shared fixtures at $fixtures" >&2
    exit 2
fi
vm_kib=""
if [[ -n $max_vm ]]; then
    case $max_vm in
        *[Gg]) vm_kib=$(( ${max_vm%[Gg]} * 1024 * 1024 )) ;;
        *[Mm]) vm_kib=$(( ${max_vm%[Mm]} * 1024 )) ;;
        *) echo "mutation_run.sh: --max-vm takes a size such as 6G or 800M" >&2; exit 2 ;;
    esac
fi
work="${work:-$BUILD/mutation-run-$seed}"
rm -rf -- "$work"
mkdir -p "$work"

# The sources: every point and mesh type the runner takes. --quick leaves out
# the large ones (their mutants cost seconds each, not their format).
s=$fixtures/synthetic
cloud_sources=("$s/cloud_20k.pcd" "$s/cloud_20k_ascii.pcd" "$s/cloud_20k.las"
               "$s/cloud_20k_format0.las" "$s/cloud_20k.xyz"
               "$fixtures/las/laspy/simple.laz" "$fixtures/las/laspy/simple.copc.laz"
               "$fixtures/las/laspy/simple1_4.las" "$fixtures/las/laz-perf/point-time-1.4.las.laz"
               "$fixtures/las/laspy/1_4_w_evlr.laz" "$repo/fuzz/seeds/pcd")
mesh_sources=("$s/mesh_20k.ply" "$s/mesh_20k.obj" "$s/mesh_20k.stl" "$repo/fuzz/seeds/mesh")
if [[ $quick == 0 ]]; then
    cloud_sources+=("$fixtures/las/pdal/lone-star.copc.laz" "$fixtures/las/laz-perf/autzen_trim.laz")
    mesh_sources+=("$fixtures/scans/demosthenes-low-res.obj")
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

run_kind() {
    local kind=$1 in="$work/$1-in" out="$work/$1-out" log="$work/$1.log" timing="$work/$1.time"
    local -a sources
    if [[ $kind == cloud ]]; then sources=("${cloud_sources[@]}"); else sources=("${mesh_sources[@]}"); fi
    "$mutate" --seed "$seed" --count "$count" --out "$in" "${sources[@]}" >/dev/null || {
        fail "$kind: lithoscribe-mutate failed"
        return
    }
    local n
    n=$(($(wc -l <"$in/mutants.tsv") - 1))
    # shellcheck disable=SC2086
    (
        [[ -n $vm_kib ]] && ulimit -v "$vm_kib"
        export OMP_WAIT_POLICY=PASSIVE
        exec /usr/bin/time -v -o "$timing" timeout -k 10 "$timeout" \
            "$batch" "$kind" "$in" --output "$out" $options
    ) >"$log" 2>&1
    local status=$?
    local wall peak
    wall=$(grep -o 'Elapsed (wall clock) time.*: .*' "$timing" | sed 's/.*: //')
    peak=$(grep -o 'Maximum resident set size (kbytes): [0-9]*' "$timing" | grep -o '[0-9]*$')
    # h:mm:ss or m:ss.ss -> seconds
    local seconds
    seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.1f", s }')
    local summary
    if [[ $kind == cloud ]]; then
        summary="$out/pcd_output_summary.csv"
    else
        summary=$(ls "$out"/summary_*.csv 2>/dev/null | head -n1)
    fi
    local rows=0 errors=0
    if [[ $status -eq 124 || $status -eq 137 ]]; then
        fail "$kind: the batch did not finish within $timeout s (a hang?)"
    elif [[ $status -gt 128 ]]; then
        fail "$kind: the batch ended by signal $((status - 128))"
    elif [[ $status -ne 0 && $status -ne 4 ]]; then
        fail "$kind: exit status $status (0 or 4 expected)"
    fi
    if [[ -z $summary || ! -f $summary ]]; then
        fail "$kind: no summary in $out"
    else
        rows=$(($(wc -l <"$summary") - 1))
        errors=$(tail -n +2 "$summary" | grep -c ',ERROR' || true)
        # Exactly one row for every mutant.
        local missing
        missing=$(comm -3 <(tail -n +2 "$in/mutants.tsv" | cut -f1 | sed 's/\.[^.]*$//' | sort) \
                          <(tail -n +2 "$summary" | cut -d, -f1 | sort))
        if [[ -n $missing ]]; then
            fail "$kind: the summary's ids and the mutants differ (missing or extra rows):"
            echo "$missing" | head -n 20 | sed 's/^/    /'
        fi
    fi
    printf '%s batch: %d mutants (seed %s), exit %d, rows %d (%d ERROR), wall %s s, peak %s MiB\n' \
        "$kind" "$n" "$seed" "$status" "$rows" "$errors" "$seconds" "$(( ${peak:-0} / 1024 ))"

    # Each scan's time from the runner's progress lines ("[i/N  T s] id: stage...").
    awk '/^\[[0-9]+\/[0-9]+ +[0-9.]+s\] / {
            split(substr($1, 2), a, "/"); i = a[1]; t = $2; sub(/s\]$/, "", t)
            id = $3; sub(/:$/, "", id)
            if (!(i in first)) { first[i] = t; name[i] = id }
            last = t
        }
        END { for (i in first) { e = ((i + 1) in first) ? first[i + 1] : last; printf "%.2f %s\n", e - first[i], name[i] } }' \
        "$log" | sort -rn >"$work/$kind.scan-times"
    echo "  slowest scans (s):"
    head -n 5 "$work/$kind.scan-times" | sed 's/^/    /'
    if [[ -n $summary && -f $summary ]]; then
        echo "  largest rasters (cells, W x H):"
        local wcol hcol
        wcol=$(head -n1 "$summary" | tr ',' '\n' | grep -n '^img_width$' | cut -d: -f1)
        hcol=$(head -n1 "$summary" | tr ',' '\n' | grep -n '^img_height$' | cut -d: -f1)
        tail -n +2 "$summary" | awk -F, -v w="$wcol" -v h="$hcol" \
            '$w ~ /^[0-9]+$/ && $h ~ /^[0-9]+$/ { printf "%d %s x %s %s\n", $w * $h, $w, $h, $1 }' |
            sort -rn | head -n 5 | sed 's/^/    /'
        echo "  failure messages (count, message without the file):"
        grep -h '^lsc::\|^[a-z:_]*Error: \|^std::' "$out"/error_*.txt 2>/dev/null |
            sed -E 's#[^ ]*-s[0-9]+-[0-9]{4,}-[^ :]*#FILE#g; s/"[^"]*"/"…"/g' |
            sed -E 's/[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?/N/g' | sort | uniq -c | sort -rn |
            head -n 12 | sed 's/^/    /'
    fi
    if [[ $worst -gt 0 ]]; then
        echo "  the $worst slowest alone (wall s, peak MiB, exit):"
        local id file single
        head -n "$worst" "$work/$kind.scan-times" | while read -r _ id; do
            file=$(ls "$in/$id".* | head -n1)
            single="$work/$kind-single"
            rm -rf -- "$single"
            mkdir -p "$single/in"
            cp -- "$file" "$single/in/"
            (
                [[ -n $vm_kib ]] && ulimit -v "$vm_kib"
                # shellcheck disable=SC2086
                exec /usr/bin/time -v -o "$single/time" timeout -k 10 "$timeout" \
                    "$batch" "$kind" "$single/in" --output "$single/out" -q $options
            ) >/dev/null 2>&1
            local st=$?
            printf '    %s s  %s MiB  exit %d  %s\n' \
                "$(grep -o 'Elapsed (wall clock) time.*: .*' "$single/time" | sed 's/.*: //')" \
                "$(( $(grep -o 'Maximum resident set size (kbytes): [0-9]*' "$single/time" | grep -o '[0-9]*$') / 1024 ))" \
                "$st" "$(basename "$file")"
        done
    fi
}

IFS=, read -r -a kind_list <<<"$kinds"
for kind in "${kind_list[@]}"; do
    case $kind in
        cloud|mesh) run_kind "$kind" ;;
        *) echo "mutation_run.sh: unknown kind $kind" >&2; exit 2 ;;
    esac
done
if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed; mutants, logs and outputs in $work"
    exit 1
fi
echo "every check held; mutants, logs and outputs in $work"
