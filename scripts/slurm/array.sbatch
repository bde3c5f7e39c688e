#!/usr/bin/env bash
#SBATCH --job-name=lithoscribe
# One task of a sharded batch: task K of a job array of N tasks processes share
# K of the scans below INPUT into the shared OUTPUT folder.
#
#   sbatch --array=1-N array.sbatch mesh|cloud INPUT OUTPUT N [runner options...]
#
# `submit` does this (and the merge afterwards); re-run one task with
# --array=K. The runner is $LITHOSCRIBE_BATCH, else lithoscribe-batch on PATH.
set -euo pipefail

if [ $# -lt 4 ]; then
    echo "usage: sbatch --array=1-N $0 mesh|cloud INPUT OUTPUT N [runner options...]" >&2
    exit 2
fi
tool="$1" input="$2" output="$3" tasks="$4"
shift 4
task="${SLURM_ARRAY_TASK_ID:-}"
if [ -z "$task" ]; then
    echo "array.sbatch: not a job array task (submit with sbatch --array=1-$tasks)" >&2
    exit 2
fi

runner="${LITHOSCRIBE_BATCH:-lithoscribe-batch}"
echo "lithoscribe task $task of $tasks on $(hostname), job ${SLURM_ARRAY_JOB_ID:-?}_${task}"
exec "$runner" "$tool" "$input" --output "$output" --shard "$task/$tasks" "$@"
