# Shared part of the A/B whole-run benchmarks: sourced, not run.
#
#   ab_setup <build-dir> <pulses> <seed> <name>
#
# checks the build directory for orvelis and orvelis-sim, simulates a pair of 1000-sample pulses
# into a temporary directory (deleted on exit) and sets orvelis, work and bytes. ab_run <prefix>
# [options] prints the wall seconds of one orvelis run on that pair with a fixed gain ratio
# (-k 10); median reads numbers on standard input and prints their median.

ab_setup() {
    local build=$1 pulses=$2 seed=$3 name=$4
    [[ -d "$build" ]] || { echo "no build directory $build" >&2; exit 2; }
    orvelis="$(cd "$build" && pwd)/orvelis"
    local sim="$build/orvelis-sim"
    [[ -x "$orvelis" ]] || { echo "no $orvelis; build the orvelis target first" >&2; exit 2; }
    [[ -x "$sim" ]] || { echo "no $sim; build the orvelis-sim target first" >&2; exit 2; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-$name-bench-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    "$sim" --quiet --seed "$seed" --pulses "$pulses" \
        --high "$work/in1.dat" --low "$work/in2.dat" --truth "$work/truth.csv"
    bytes=$(($(stat -c %s "$work/in1.dat") + $(stat -c %s "$work/in2.dat")))
}

ab_run() {
    local start end
    start=$(date +%s.%N)
    (cd "$work" && "$orvelis" -f in1.dat -d in2.dat -o "$1" -k 10 "${@:2}" >/dev/null)
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
