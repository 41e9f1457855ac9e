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

build=${1:-build}
[[ -d "$build" ]] || { echo "no build directory $build" >&2; exit 2; }
pulses=${2:-40000}
runs=${3:-5}
orvelis="$(cd "$build" && pwd)/orvelis"
sim="$build/orvelis-sim"
[[ -x "$orvelis" ]] || { echo "no $orvelis; build the orvelis target first" >&2; exit 2; }
[[ -x "$sim" ]] || { echo "no $sim; build the orvelis-sim target first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-stats-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$sim" --quiet --seed 5 --pulses "$pulses" \
    --high "$work/in1.dat" --low "$work/in2.dat" --truth "$work/truth.csv"
bytes=$(( $(stat -c %s "$work/in1.dat") + $(stat -c %s "$work/in2.dat") ))

# Prints the wall time of one run; $1 is the output prefix, the rest are extra options.
run() {
    local start end
    start=$(date +%s.%N)
    (cd "$work" && "$orvelis" -f in1.dat -d in2.dat -o "$1" -k 10 "${@:2}" >/dev/null)
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run warm >/dev/null  # page cache
dflt=() fine=()
for ((r = 0; r < runs; r++)); do
    dflt+=("$(run dflt)")
    fine+=("$(run fine -b 1)")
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
