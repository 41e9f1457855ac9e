#!/usr/bin/env bash
# Cost of pile-up detection in a whole run: the same input processed with detection on
# (-t 500 -v 2500) and off, alternately, several times each; prints the median wall time of
# each and their ratio (target: at most 1.5).
#
#   bash bench/superpositions_bench.sh [build-dir] [pulses] [runs]
#
# The build directory (default: build) must hold orvelis and orvelis-sim. The input is a
# simulated pair of realistic 1000-sample pulses (40000 pulses make about 280 MB), written to
# $TMPDIR (or /tmp) and deleted afterwards. Both runs use a fixed gain ratio (-k 10) and write
# their matrix files, so the ratio includes the two extra matrices of the detection.
set -euo pipefail

pulses=${2:-40000}
runs=${3:-5}
source "$(dirname "$0")/ab_common.sh"
ab_setup "${1:-build}" "$pulses" 11 pileup

ab_run warm >/dev/null  # page cache
off=() on=()
for ((r = 0; r < runs; r++)); do
    off+=("$(ab_run off)")
    on+=("$(ab_run on -t 500 -v 2500)")
done
moff=$(printf '%s\n' "${off[@]}" | median)
mon=$(printf '%s\n' "${on[@]}" | median)
superposed=$(awk 'NR > 3 { n += $3 } END { print n + 0 }' "$work/on_superponovanePulzy.csv" 2>/dev/null || echo "?")
awk -v a="$moff" -v b="$mon" -v n="$pulses" -v mb="$bytes" -v r="$runs" -v s="$superposed" 'BEGIN {
    printf "pile-up detection: %d pulses, pair %.0f MB, median of %d runs each\n", n, mb / 1e6, r
    printf "  off: %.3f s   on (-t 500 -v 2500): %.3f s   ratio %.2f   (%s pulses superposed)\n", a, b, b / a, s
}'
