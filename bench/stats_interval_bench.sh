#!/usr/bin/env bash
# Cost of the interval reports in a whole run: the same input processed with the default
# interval (-b 1000) and with reports every millisecond of acquisition time (-b 1),
# alternately, several times each; prints the median wall time of each, their ratio and how
# many interval reports each run wrote.
#
#   bash bench/stats_interval_bench.sh [build-dir] [pulses] [runs]
#
# The build directory (default: build) must hold orvelis and orvelis-sim. The input is a
# simulated pair of 1000-sample pulses at the simulator's default rate (5000 per second, so
# -b 1 reports about every fifth pulse; 40000 pulses make about 280 MB), written to $TMPDIR (or
# /tmp) and deleted afterwards. Both runs use a fixed gain ratio (-k 10) and write no matrices.
set -euo pipefail

pulses=${2:-40000}
runs=${3:-5}
source "$(dirname "$0")/ab_common.sh"
ab_setup "${1:-build}" "$pulses" 5 stats

ab_run warm >/dev/null  # page cache
dflt=() fine=()
for ((r = 0; r < runs; r++)); do
    dflt+=("$(ab_run dflt)")
    fine+=("$(ab_run fine -b 1)")
done
mdflt=$(printf '%s\n' "${dflt[@]}" | median)
mfine=$(printf '%s\n' "${fine[@]}" | median)
reports() { grep -c '^AKTUALNI STATISTIKA' "$1" || true; }
ndflt=$(reports "$work/dflt_statistics.txt")
nfine=$(reports "$work/fine_statistics.txt")
sfine=$(stat -c %s "$work/fine_statistics.txt")
awk -v a="$mdflt" -v b="$mfine" -v n="$pulses" -v mb="$bytes" -v r="$runs" \
    -v na="$ndflt" -v nb="$nfine" -v sb="$sfine" 'BEGIN {
    printf "interval reports: %d pulses, pair %.0f MB, median of %d runs each\n", n, mb / 1e6, r
    printf "  -b 1000: %.3f s (%d report blocks)   -b 1: %.3f s (%d report blocks, %.0f MB of statistics)\n", a, na, b, nb, sb / 1e6
    printf "  ratio %.2f\n", b / a
}'
