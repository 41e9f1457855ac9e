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

build=${1:-build}
[[ -d "$build" ]] || { echo "no build directory $build" >&2; exit 2; }
pulses=${2:-40000}
runs=${3:-5}
orvelis="$(cd "$build" && pwd)/orvelis"
sim="$build/orvelis-sim"
[[ -x "$orvelis" ]] || { echo "no $orvelis; build the orvelis target first" >&2; exit 2; }
[[ -x "$sim" ]] || { echo "no $sim; build the orvelis-sim target first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-pileup-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$sim" --quiet --seed 11 --pulses "$pulses" \
    --high "$work/in1.dat" --low "$work/in2.dat" --truth "$work/truth.csv"
bytes=$(( $(stat -c %s "$work/in1.dat") + $(stat -c %s "$work/in2.dat") ))

# Wall seconds of one run; its output goes to the work directory.
run() {
    local start end
    start=$(date +%s.%N)
    (cd "$work" && "$orvelis" -f in1.dat -d in2.dat -o "$1" -k 10 "${@:2}" >/dev/null)
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run warm >/dev/null  # page cache
off=() on=()
for ((r = 0; r < runs; r++)); do
    off+=("$(run off)")
    on+=("$(run on -t 500 -v 2500)")
done
moff=$(printf '%s\n' "${off[@]}" | median)
mon=$(printf '%s\n' "${on[@]}" | median)
superposed=$(awk 'NR > 3 { n += $3 } END { print n + 0 }' "$work/on_superponovanePulzy.csv" 2>/dev/null || echo "?")
awk -v a="$moff" -v b="$mon" -v n="$pulses" -v mb="$bytes" -v r="$runs" -v s="$superposed" 'BEGIN {
    printf "pile-up detection: %d pulses, pair %.0f MB, median of %d runs each\n", n, mb / 1e6, r
    printf "  off: %.3f s   on (-t 500 -v 2500): %.3f s   ratio %.2f   (%s pulses superposed)\n", a, b, b / a, s
}'
