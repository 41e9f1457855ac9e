#!/bin/bash
# orvelis-merge on 100 amplitude matrices of a default run against cat of the same files.
#   bench/merge_bench.sh [build directory] [rounds] [pulses]
# Simulates one pair (150000 pulses, seed 1, the size of the throughput benchmark), processes
# it with the default options, and copies its amplitude matrix to 100 run files
# (BENCH_DIR, default /tmp/orvelis-merge-bench). Every round times `cat` of the 100 files to
# /dev/null and the merge of the 100 files into one, taking turns; the script prints the
# medians and their ratio and checks that every cell of the merged file is 100 times the
# run's cell.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
rounds=${2:-9}
pulses=${3:-150000}
if [ ! -x "$build/orvelis-merge" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target orvelis orvelis-sim orvelis-merge -j8 >/dev/null
fi
build=$(cd "$build" && pwd)
dir=${BENCH_DIR:-/tmp/orvelis-merge-bench}
mkdir -p "$dir"
cd "$dir"

if [ ! -s run_Eamp.csv ] || [ "$(cat pulses 2>/dev/null)" != "$pulses" ]; then
    "$build/orvelis-sim" --pulses "$pulses" --seed 1 --quiet
    "$build/orvelis" -o run >/dev/null
    rm -f in1.dat in2.dat truth.csv
    echo "$pulses" >pulses
fi
rm -rf runs && mkdir runs
for i in $(seq -w 1 100); do cp run_Eamp.csv "runs/r${i}_Eamp.csv"; done
files=(runs/*_Eamp.csv)
cat "${files[@]}" >/dev/null # into the page cache

now() { date +%s%N; }
cat_times=()
merge_times=()
for ((r = 0; r < rounds; r++)); do
    t0=$(now)
    cat "${files[@]}" >/dev/null
    t1=$(now)
    "$build/orvelis-merge" -o total_Eamp.csv "${files[@]}" >/dev/null
    t2=$(now)
    cat_times+=($((t1 - t0)))
    merge_times+=($((t2 - t1)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cat_ns=$(median "${cat_times[@]}")
merge_ns=$(median "${merge_times[@]}")

# The merged file holds the run's cells, each times 100.
expected=$(awk 'NR <= 3 { printf "%s\n", $0; next } { printf "%s   %s   %d\r\n", $1, $2, $3 * 100 }' \
    run_Eamp.csv | md5sum)
[ "$(md5sum <total_Eamp.csv)" = "$expected" ] || { echo "merged file is wrong" >&2; exit 1; }

bytes=$(cat "${files[@]}" | wc -c)
cells=$(($(wc -l <run_Eamp.csv) - 3))
echo "100 files of $cells cells, $((bytes / 1000000)) MB, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v c="$cat_ns" -v m="$merge_ns" -v n="$rounds" 'BEGIN {
    printf "cat           median %7.1f ms  (%d rounds)\n", c / 1e6, n;
    printf "orvelis-merge median %7.1f ms  = %.2f x cat\n", m / 1e6, m / c;
}'
