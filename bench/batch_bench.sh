#!/bin/bash
# orvelis-batch on many pairs at once against the single runs of the same pairs.
#   bench/batch_bench.sh [build directory] [pairs] [pulses per pair]
# Simulates the pairs (default 15 of 30000 pulses, seeds 1, 2, ...) into BENCH_DIR (default
# /tmp/orvelis-batch-bench), warms them into the page cache, times every pair alone (one run
# at a time, ORVELIS_THREADS=1 as the batch sets it; once free, once confined to one core with
# taskset) and then the whole batch with one run per core (orvelis-batch's default, merge
# included), and once more with every run confined to a core of its own, which is what one
# worker per run gives. Prints the slowest single runs, the batches, and the batch against
# slowest x max(1, pairs / cores): about 1 when the runs of the batch do not get in each
# other's way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
pairs=${2:-15}
pulses=${3:-30000}
if [ ! -x "$build/orvelis-merge" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target orvelis orvelis-sim orvelis-merge -j8 >/dev/null
fi
build=$(cd "$build" && pwd)
dir=${BENCH_DIR:-/tmp/orvelis-batch-bench}
mkdir -p "$dir/pairs"
cd "$dir"

if [ "$(cat pairs/made 2>/dev/null)" != "$pairs $pulses" ]; then
    rm -f pairs/*
    seq 1 "$pairs" | parallel -j 8 "$build/orvelis-sim" --pulses "$pulses" --seed {} --quiet \
        --high pairs/p{}_high.dat --low pairs/p{}_low.dat --truth /dev/null
    echo "$pairs $pulses" >pairs/made
fi
cat pairs/*.dat >/dev/null

now() { date +%s%N; }
# Every pair alone; with "taskset -c 0" in front, confined to one core.
singles() {
    slowest=0
    total=0
    for high in pairs/*_high.dat; do
        t0=$(now)
        (cd single && ORVELIS_THREADS=1 "$@" "$build/orvelis" -f "../$high" \
            -d "../${high%_high.dat}_low.dat" -o single >/dev/null)
        t=$(($(now) - t0))
        total=$((total + t))
        if ((t > slowest)); then slowest=$t; fi
    done
}
mkdir -p single
singles env
free_slowest=$slowest free_total=$total
singles taskset -c 0
core_slowest=$slowest core_total=$total

rm -rf out
t0=$(now)
"$root/tools/orvelis-batch" --dir pairs --out out --orvelis "$build/orvelis" \
    --merge "$build/orvelis-merge" 2>/dev/null
batch=$(($(now) - t0))
batchRuns=$(awk 'NR > 1 { print $4 }' out/joblog | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f s median, %.2f s slowest", v[int((NR + 1) / 2)], v[NR] }')

# The same batch with every run confined to a core of its own (GNU parallel's job slot), as
# one worker per run makes it; for builds of orvelis that still start their threads.
cat >pinned-orvelis <<EOF
#!/bin/bash
exec taskset -c \$(((PARALLEL_JOBSLOT - 1) % $(nproc))) "$build/orvelis" "\$@"
EOF
chmod +x pinned-orvelis
rm -rf out
t0=$(now)
"$root/tools/orvelis-batch" --dir pairs --out out --orvelis "$dir/pinned-orvelis" \
    --merge "$build/orvelis-merge" 2>/dev/null
pinned=$(($(now) - t0))
pinnedRuns=$(awk 'NR > 1 { print $4 }' out/joblog | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f s median, %.2f s slowest", v[int((NR + 1) / 2)], v[NR] }')

cores=$(nproc)
size=$(du -sm pairs | cut -f1)
echo "$pairs pairs of $pulses pulses ($size MB), $cores cores, load before $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$free_slowest" -v m="$free_total" -v s1="$core_slowest" -v m1="$core_total" \
    -v b="$batch" -v b1="$pinned" -v br="$batchRuns" -v pr="$pinnedRuns" -v p="$pairs" -v c="$cores" 'BEGIN {
    share = p / c; if (share < 1) share = 1;
    printf "single runs, one at a time:        slowest %.2f s, mean %.2f s\n", s / 1e9, m / p / 1e9;
    printf "single runs, confined to one core: slowest %.2f s, mean %.2f s\n", s1 / 1e9, m1 / p / 1e9;
    printf "batch (%d at a time, merge included): %.2f s; its runs took %s\n", c, b / 1e9, br;
    printf "batch / (slowest x %.2f) = %.2f; against the one-core runs %.2f\n", share, b / (s * share), b / (s1 * share);
    printf "batch, each run on a core of its own: %.2f s = %.2f x the slowest one-core run x %.2f; its runs took %s\n", b1 / 1e9, b1 / (s1 * share), share, pr;
}'
