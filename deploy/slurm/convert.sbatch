#!/usr/bin/env bash
# Converts a list of documents on shared storage to multipage TIFF as a Slurm array job: task k of n
# converts the k-th share of the list (vellumor-cli convert --shard), so every task runs the same
# command. Results: one JSON object per document in results/<array job>_<task>.jsonl.
#
#   sbatch --array=1-16 deploy/slurm/convert.sbatch LIST OUTDIR [convert options...]
#
#SBATCH --job-name=vellumor-convert
#SBATCH --cpus-per-task=8
#SBATCH --output=vellumor-%A_%a.log
set -euo pipefail

list=${1:?usage: sbatch --array=1-N convert.sbatch LIST OUTDIR [options]}
outdir=${2:?usage: sbatch --array=1-N convert.sbatch LIST OUTDIR [options]}
shift 2

task=${SLURM_ARRAY_TASK_ID:?not started as an array job}
count=${SLURM_ARRAY_TASK_COUNT:?not started as an array job}
# Arrays may start at 0 or 1; the share is the task's place in the array.
first=${SLURM_ARRAY_TASK_MIN:-1}
share=$((task - first + 1))

cli=${VELLUMOR_CLI:-vellumor-cli}
results=${VELLUMOR_RESULTS:-$outdir/results}
mkdir -p "$outdir" "$results"

# A task that runs again (requeued, or the array resubmitted) keeps what earlier runs converted.
exec "$cli" convert --json --overwrite no --jobs "${SLURM_CPUS_PER_TASK:-0}" \
  --shard "$share/$count" --files-from "$list" --out "$outdir" "$@" \
  >"$results/${SLURM_ARRAY_JOB_ID:-local}_${task}.jsonl"
