#!/bin/bash
#SBATCH --job-name=orvelis
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=orvelis-%A_%a.out
# A Slurm job array over the pairs of a campaign: one array task per pair, then a merge job
# that waits for all of them. Each task and the merge are orvelis-batch steps, so the outputs
# land where orvelis-batch puts them (OUT/runs/NAME/, OUT/merged_*, OUT/report.txt).
#
#   tools/slurm/orvelis-array.sbatch --submit PAIRS OUT [batch options] [-- orvelis options]
#
# submits both jobs and prints their ids. PAIRS is a pair list or a folder, as for
# orvelis-batch --list / --dir. By hand, the same is
#
#   jid=$(sbatch --parsable --array=1-N tools/slurm/orvelis-array.sbatch PAIRS OUT ... -- -k 10)
#   sbatch --dependency=afterany:$jid tools/slurm/orvelis-array.sbatch --merge PAIRS OUT ...
#
# with N the number of pairs. The merge runs after every task has ended, whether it failed or
# not, and names the failed ones. orvelis-batch is taken from $ORVELIS_BATCH, else from
# tools/ beside this script when submitted from the source tree, else from PATH; sbatch passes
# the submitting shell's environment on to the jobs.
set -uo pipefail

die() {
    echo "orvelis-array: $*" >&2
    exit 2
}

find_batch() {
    if [[ -n ${ORVELIS_BATCH:-} ]]; then
        printf '%s\n' "$ORVELIS_BATCH"
    elif [[ -x ${SLURM_SUBMIT_DIR:-.}/tools/orvelis-batch ]]; then
        printf '%s\n' "${SLURM_SUBMIT_DIR:-$PWD}/tools/orvelis-batch"
    elif [[ -z ${SLURM_JOB_ID:-} && -x $(dirname "$0")/../orvelis-batch ]]; then
        printf '%s\n' "$(cd "$(dirname "$0")/.." && pwd)/orvelis-batch"
    else
        command -v orvelis-batch || die "orvelis-batch not found (set ORVELIS_BATCH)"
    fi
}

pairs_option() {
    if [[ -d $1 ]]; then printf -- '--dir\n'; else printf -- '--list\n'; fi
}

mode=task
case ${1:-} in
--submit) mode=submit; shift ;;
--merge) mode=merge; shift ;;
esac
(($# >= 2)) || die "usage: orvelis-array.sbatch [--submit | --merge] PAIRS OUT [options] [-- orvelis options]"
pairs=$1 out=$2
shift 2
batch=$(find_batch)
how=$(pairs_option "$pairs")

case $mode in
submit)
    # orvelis-batch checks the pairs and counts them before anything is queued.
    n=$("$batch" "$how" "$pairs" --out "$out" --count) || exit 2
    script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    export ORVELIS_BATCH=$batch
    array=$(sbatch --parsable --array="1-$n" --output="$out/slurm-%A_%a.out" \
        "$script" "$pairs" "$out" "$@") || die "sbatch of the array failed"
    array=${array%%;*}
    merge=$(sbatch --parsable --dependency="afterany:$array" --output="$out/slurm-%j-merge.out" \
        "$script" --merge "$pairs" "$out" "$@") || die "sbatch of the merge failed"
    echo "array job $array ($n tasks), merge job ${merge%%;*}"
    ;;
task)
    [[ -n ${SLURM_ARRAY_TASK_ID:-} ]] || die "not a Slurm array task (use --submit)"
    exec "$batch" "$how" "$pairs" --out "$out" --task "$SLURM_ARRAY_TASK_ID" "$@"
    ;;
merge)
    # Options after -- belong to the runs, not to the merge.
    opts=()
    while (($#)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
    exec "$batch" "$how" "$pairs" --out "$out" --merge-only "${opts[@]}"
    ;;
esac
