#!/bin/bash
# Whole-program cost of a small run: orvelis -k 10 (fixed gain ratio) on ten pulse pairs,
# against cat of the same two input files, plus the program's peak resident set size.
#   bench/small_run.sh [orvelis binary] [runs]
# Without a binary the program is built (Release) in build-bench. Needs /usr/bin/time (Debian
# package "time") for the peak RSS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-}
runs=${2:-200}
if [ -z "$binary" ]; then
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build-bench" --target orvelis -j4 >/dev/null
    binary=$root/build-bench/orvelis
fi
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Ten pulses of 1000 samples: baseline 200, rise over 10 samples, exponential decay. The LOW
# branch sees a tenth of the signal on the same baseline.
make_file() {
    awk -v scale="$1" 'BEGIN {
        printf "bench input\n\n\n\n";
        for (p = 0; p < 10; p++) {
            printf "#time_[ns] %d\n", 1000000 + p * 250000;
            amp = 1500 + 200 * p;
            for (i = 0; i < 1000; i++) {
                if (i < 100) s = 0;
                else if (i < 110) s = amp * (i - 100) / 10;
                else s = amp * exp(-(i - 110) / 150.0);
                printf "%X\n", int(200 + s * scale);
            }
            printf "\n";
        }
    }' > "$2"
}
make_file 1.0 high.dat
make_file 0.1 low.dat

run_orvelis() { "$binary" -f high.dat -d low.dat -o out -k 10 >/dev/null 2>&1; }
run_cat() { cat high.dat low.dat >/dev/null; }

run_orvelis || { echo "orvelis failed on the bench input" >&2; exit 1; }
[ -s out_Eamp.csv ] || { echo "orvelis wrote no amplitude matrix" >&2; exit 1; }
counted=$(tail -n +4 out_Eamp.csv | awk '{ s += $3 } END { print s + 0 }')

# Wall time of a loop of runs, in seconds.
loop_seconds() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$1"; done
    end=$(date +%s%N)
    echo "scale=9; ($end - $start) / 1000000000" | bc
}
run_orvelis_loop=$(loop_seconds run_orvelis)
run_cat_loop=$(loop_seconds run_cat)

rss_kib=$(/usr/bin/time -f "%M" "$binary" -f high.dat -d low.dat -o out -k 10 2>&1 >/dev/null | tail -n 1)

printf "input: 2 files of %d bytes, 10 pulse pairs (%s pulses counted in out_Eamp.csv)\n" \
    "$(stat -c %s high.dat)" "$counted"
printf "orvelis -k 10: %.3f ms per run, cat: %.3f ms per run (%d runs each)\n" \
    "$(echo "$run_orvelis_loop * 1000 / $runs" | bc -l)" \
    "$(echo "$run_cat_loop * 1000 / $runs" | bc -l)" "$runs"
printf "ratio %.2f (target <= 10)\n" "$(echo "$run_orvelis_loop / $run_cat_loop" | bc -l)"
printf "peak RSS %d KiB = %.1f MiB (target <= 64 MiB)\n" "$rss_kib" "$(echo "$rss_kib / 1024" | bc -l)"
