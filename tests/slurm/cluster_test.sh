#!/usr/bin/env bash
# Sharded batches on a real Slurm cluster (scripts/slurm/local-cluster.sh start
# first, with SLURM_CONF exported):
#   1. the example scans as 3 tasks, merged by the dependent merge job, give
#      the same summary rows (times aside) and byte-identical images and
#      archives as a run on one machine;
#   2. a task cancelled while it runs makes the merge fail naming its scans;
#      re-running that task, and the merge after it, completes the run.
#
#   tests/slurm/cluster_test.sh [BUILD_DIR]     (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runner="$build/src/cli/lithoscribe-batch"
examples="$build/src/cli/lithoscribe-make-examples"
submit="$root/scripts/slurm/submit"
[ -x "$runner" ] && [ -x "$examples" ] || { echo "build lithoscribe-batch and lithoscribe-make-examples first" >&2; exit 2; }
[ -n "${SLURM_CONF:-}" ] || { echo "SLURM_CONF is not set: start a cluster first" >&2; exit 2; }
sinfo >/dev/null || { echo "no Slurm cluster answers" >&2; exit 2; }

export LITHOSCRIBE_BATCH="$runner"
# Archive members carry this time instead of "now", so two runs can give identical bytes.
export SOURCE_DATE_EPOCH=1700000000
work="$(mktemp -d /tmp/lsc_cluster_test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Waits until the jobs given have left the queue (at most $2 seconds).
wait_jobs() {
    local jobs="$1" limit="$2" waited=0
    while squeue -h -j "$jobs" -o '%i' 2>/dev/null | grep -q .; do
        [ "$waited" -lt "$limit" ] || { fail "jobs $jobs still queued after ${limit}s"; squeue; return 1; }
        sleep 2
        waited=$((waited + 2))
    done
}
job_state() { scontrol show job "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -1; }
last_jobs() { cat "$1/slurm_logs/last_submit"; }

# Rows of two summaries equal, proc_time aside; mesh_edge_resolution is a
# random estimate by design and only has to agree closely.
compare_summaries() {
    python3 - "$1" "$2" <<'EOF'
import csv, sys
a = list(csv.reader(open(sys.argv[1], newline="")))
b = list(csv.reader(open(sys.argv[2], newline="")))
if a[0] != b[0]:
    sys.exit(f"headers differ: {a[0]} / {b[0]}")
if len(a) != len(b):
    sys.exit(f"{len(a) - 1} rows / {len(b) - 1} rows")
head = a[0]
for r, (x, y) in enumerate(zip(a[1:], b[1:]), 1):
    for name, u, v in zip(head, x, y):
        if name == "proc_time" or u == v:
            continue
        if name == "mesh_edge_resolution" and u != "ERROR" and v != "ERROR" \
                and abs(float(u) - float(v)) <= 1e-3 * abs(float(u)):
            continue
        sys.exit(f"row {r} ({x[0]}), column {name}: {u} / {v}")
print(f"{len(a) - 1} rows agree")
EOF
}

echo "== example scans"
"$examples" "$work/in" --size 20000 >/dev/null 2>&1
options=(--rotate auto --arrays --quiet)

echo "== single machine"
# Exit status 4: the run completed, the broken example scan failed.
status=0
"$runner" mesh "$work/in" --output "$work/single" "${options[@]}" || status=$?
[ "$status" -eq 4 ] || fail "single run exit status $status, expected 4 (one scan fails)"

echo "== case 1: 3 tasks and the merge job"
"$submit" -n 3 mesh "$work/in" "$work/sharded" "${options[@]}"
read -r array merge <<<"$(last_jobs "$work/sharded")"
wait_jobs "$array,$merge" 300 || true
state="$(job_state "$merge")"
[ "$state" = COMPLETED ] && pass "merge job completed" || { fail "merge job $state"; cat "$work/sharded"/slurm_logs/*.log >&2 || true; }
single_summary="$(ls "$work"/single/summary_*.csv)"
merged=("$work"/sharded/summary_[0-9]*.csv)
if [ -f "${merged[0]}" ]; then
    compare_summaries "$single_summary" "${merged[0]}" && pass "merged summary equals the single run's" ||
        fail "merged summary differs from the single run's"
else
    fail "no merged summary"
fi
# The run record the merge wrote counts what the single run counted.
record_counts() {
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["version"], r["scans_done"], r["scans_failed"], r["finished"] is not None)' "$1"
}
[ -f "$work/sharded/run.json" ] && [ "$(record_counts "$work/single/run.json")" = "$(record_counts "$work/sharded/run.json")" ] &&
    pass "merged run record counts the single run's scans" || fail "merged run record differs from the single run's"
# Every image, point file and archive byte-identical. The run report (one page
# per task in a sharded run, with its thumbnails) and the run records (times,
# output folders) are views of these, not part of them.
list() {
    (cd "$1" && find . -type f ! -name 'summary_*' ! -name '*.plan' ! -name 'error_*' ! -path './slurm_logs/*' \
        ! -name 'report*.html' ! -path './report.thumbs/*' ! -name 'run*.json' | LC_ALL=C sort)
}
if diff <(list "$work/single") <(list "$work/sharded") >/dev/null; then
    n=0 differ=0
    while IFS= read -r f; do
        n=$((n + 1))
        cmp -s "$work/single/$f" "$work/sharded/$f" || { differ=$((differ + 1)); echo "  differs: $f" >&2; }
    done < <(list "$work/single")
    [ "$differ" -eq 0 ] && pass "$n output files byte-identical" || fail "$differ of $n output files differ"
else
    fail "the runs wrote different files"; diff <(list "$work/single") <(list "$work/sharded") >&2 || true
fi
# The failed example scan: one report per run, the same text, a task-tagged name.
reports_single="$(cat "$work"/single/error_*.txt)"
reports_sharded="$(cat "$work"/sharded/error_*_part_*_of_3.txt)"
[ -n "$reports_single" ] && [ "$reports_single" = "$reports_sharded" ] &&
    pass "error report written once, under the task's name" || fail "error reports differ"

echo "== case 2: a task cancelled while it runs"
mkdir -p "$work/in2"
cp -r "$work/in/." "$work/in2/"
# The largest scan goes to task 1 alone, and takes long enough to be cancelled.
"$examples" --single 300000 "$work/in2/large.ply" >/dev/null 2>&1
"$submit" -n 3 mesh "$work/in2" "$work/cancel" "${options[@]}"
read -r array merge <<<"$(last_jobs "$work/cancel")"
plan="$work/cancel/summary_part_1_of_3.plan"
for _ in $(seq 1 150); do [ -f "$plan" ] && break; sleep 0.2; done
[ -f "$plan" ] || fail "task 1 did not start within 30 s"
if [ -f "$work/cancel/summary_part_1_of_3.csv" ]; then
    fail "task 1 finished before it could be cancelled"
fi
scancel "${array}_1"
wait_jobs "$array,$merge" 300 || true
state="$(job_state "$merge")"
log="$(cat "$work"/cancel/slurm_logs/merge_"$merge".log 2>/dev/null || true)"
if [ "$state" = FAILED ] && grep -q "part 1 of 3 has not finished" <<<"$log" && grep -q "large (large.ply)" <<<"$log"; then
    pass "merge failed naming the cancelled task's scans"
else
    fail "merge after a cancelled task: state $state, log: $log"
fi
ls "$work"/cancel/summary_[0-9]*.csv >/dev/null 2>&1 && fail "a summary was written by the refused merge"

"$submit" -n 3 --only 1 mesh "$work/in2" "$work/cancel" "${options[@]}"
read -r array merge <<<"$(last_jobs "$work/cancel")"
wait_jobs "$array,$merge" 300 || true
state="$(job_state "$merge")"
merged=("$work"/cancel/summary_[0-9]*.csv)
if [ "$state" = COMPLETED ] && [ -f "${merged[0]}" ]; then
    rows="$(python3 -c 'import csv,sys; print(",".join(r[0] for r in list(csv.reader(open(sys.argv[1])))[1:]))' "${merged[0]}")"
    plan_rows="$(python3 -c 'import csv,sys; print(",".join(r[3] for r in csv.reader(open(sys.argv[1])) if r[0]=="scan"))' "$plan")"
    [ "$rows" = "$plan_rows" ] && pass "re-run task and merge complete the run ($rows)" ||
        fail "merged rows $rows, discovery order $plan_rows"
else
    fail "merge after the re-run: state $state"; cat "$work"/cancel/slurm_logs/merge_"$merge".log >&2 || true
fi

if [ "$failures" -ne 0 ]; then
    echo "cluster test: $failures failure(s)"
    exit 1
fi
echo "cluster test: passed"
