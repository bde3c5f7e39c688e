#!/usr/bin/env bash
#SBATCH --job-name=lithoscribe-merge
# Joins the summary parts of a sharded batch in OUTPUT into the run summary.
# Fails, naming the missing scans, while a task has not finished.
#
#   sbatch --dependency=afterany:ARRAY_JOB merge.sbatch OUTPUT
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: sbatch $0 OUTPUT" >&2
    exit 2
fi
exec "${LITHOSCRIBE_BATCH:-lithoscribe-batch}" merge "$1"
