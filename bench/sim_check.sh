#!/usr/bin/env bash
# Acceptance figures of a simulated pair processed by orvelis:
#   1. the gain ratio that orvelis calibrates (-k 0) against the simulated one,
#   2. the figure of merit of the gamma/neutron separation in the amplitude band 500..1499 and
#      in the slices 100:200,200:400,400:800,800:1600 (two-Gaussian fits of tools/orvelis-plot),
#   3. the share of truly piled-up pulses that -t 500 -v 2500 finds, and its false-positive rate.
#
#   bash bench/sim_check.sh [build-dir] [pulses] [seed] [extra orvelis-sim options...]
#
# Figures 1 and 2 come from one run with the default settings. For figure 3 the pair is split by
# the truth file into the piled-up and the clean records, and each half is processed with the
# gain ratio fixed to the one calibrated in the full run (the pile-up verdict of a pulse depends
# only on the pulse and that ratio); the full run's total of detected pile-ups is shown as a
# cross-check.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
pulses=${2:-20000}
seed=${3:-1}
shift $(( $# < 3 ? $# : 3 ))
for tool in orvelis orvelis-sim; do
    [[ -x "$build/$tool" ]] || { echo "no $build/$tool; build it first" >&2; exit 2; }
done
plot=$(cd "$(dirname "$0")/../tools" && pwd)/orvelis-plot

work=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-sim-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/orvelis-sim" --seed "$seed" --pulses "$pulses" "$@"
gain=$(sed -n 's/^gain_ratio \([^ ]*\).*/\1/p' in1.dat | head -1)

# 1 and 2: one run with automatic gain calibration.
"$build/orvelis" -k 0 -o cal > cal.log
ratio=$(sed -n 's/^Prvni pomer zesileni zesilovace: *\([0-9.]*\).*/\1/p' cal_statistics.txt | tail -1)
discarded=$(sed -n 's/.*Zahozeno pulzu: *\([0-9]*\).*/\1/p' cal_statistics.txt | tail -1)
awk -v r="$ratio" -v g="$gain" -v d="$discarded" 'BEGIN {
    printf "gain ratio: simulated %s, calibrated %s (%+.3f %%), %s pulses discarded while calibrating\n",
           g, r, (r - g) / g * 100, d
}'
"$plot" fom --slices 500:1500 cal_Eamp.csv
"$plot" fom cal_Eamp.csv

# 3: pile-up detection.
"$build/orvelis" -k 0 -t 500 -v 2500 -o pu > pu.log
found=$(awk 'NR > 3 { s += $3 } END { print s + 0 }' pu_superponovanePulzy.csv)
processed=$(awk 'NR > 3 { s += $3 } END { print s + 0 }' pu_Eamp.csv)

# Keeps the pulse records whose truth pile-up flag equals `want` (loss records are dropped);
# records are the blank-line separated paragraphs after the header.
split_pair() {
    local want=$1 file=$2
    awk -F, -v want="$want" '
        FNR == NR { if (FNR > 1) flag[$1] = $7; next }
        !header { printf "%s\n\n\n\n", $0; header = 1; next }
        /^#lost/ { next }
        { if (flag[n++] == want) printf "%s\n\n", $0 }
    ' truth.csv RS= "$file"
}
for part in 1:pile 0:clean; do
    want=${part%%:*}
    name=${part#*:}
    split_pair "$want" in1.dat > "$name-in1.dat"
    split_pair "$want" in2.dat > "$name-in2.dat"
    "$build/orvelis" -f "$name-in1.dat" -d "$name-in2.dat" -k "$ratio" -t 500 -v 2500 \
        -o "$name" > "$name.log"
done
awk -v found="$found" -v processed="$processed" '
    function total(file,   line, s) {
        s = 0
        while ((getline line < file) > 0) { split(line, f, " "); if (f[3] ~ /^[0-9]+/) s += f[3] }
        return s
    }
    BEGIN {
        pile = total("pile_Eamp.csv"); pileFound = total("pile_superponovanePulzy.csv")
        clean = total("clean_Eamp.csv"); cleanFound = total("clean_superponovanePulzy.csv")
        printf "pile-up (-t 500 -v 2500): %d of %d piled-up pulses found (%.1f %%)\n",
               pileFound, pile, 100 * pileFound / pile
        printf "false positives: %d of %d clean pulses (%.3f %%)\n",
               cleanFound, clean, 100 * cleanFound / clean
        printf "full run with calibration: %d of %d processed pulses flagged\n", found, processed
        # The clean pulse that came closest to the pile-up limit (amplitude rows, parameter columns).
        best = -1e9
        while ((getline line < "clean_parametrySuperpozic.csv") > 0) {
            if (split(line, f, " ") < 3 || f[1] !~ /^[0-9]+$/) continue
            margin = f[2] / (500 + 2500 * f[1] / 4096)
            if (margin > best) { best = margin; row = f[1]; col = f[2] }
        }
        printf "closest clean pulse: parameter %d at amplitude %d, %.0f %% of its limit\n",
               col, row, 100 * best
    }'
