#!/usr/bin/env bash
# Throughput benchmark of the whole program on two realistic simulated pairs.
#
#   bash bench/throughput.sh [--record] [pulses] [runs]
#
# Simulates a pair of about 1 GB (150000 pulses of 1000 samples, simulator defaults, seed 1)
# into $BENCH_DIR (default /tmp/orvelis-bench) and times, in `runs` rounds (default 5) of one
# run each with the page cache warmed before every run, `wc -l` on the two files and orvelis
# with the default options (-k 0), with pile-up detection (-t 500 -v 2500) and with a fixed
# ratio (-k 10), the default run and the pile-up run again with every thread plan's work on
# one thread (ORVELIS_THREADS=1), and the default run on 2, 4 and 8 threads (and, with
# OLD_BUILD_DIR set, an older build's default, one-thread and pile-up runs in the same rounds).
# It prints the median wall times, their ratios to `wc -l`, the median CPU times (user +
# system, all threads), the input throughput, pulses per second and the peak resident memory,
# the CPU time of the default run against the one-thread run and the pile-up runs against the
# default runs (all threads, one thread), the targets of the all-core run (against `wc -l`, CPU
# time against one thread, the scaling table, peak memory), and the pairs per second of a batch
# of as many one-thread runs at once as there are cores (in rounds of its own, each against a
# one-thread run alone); then it checks the output files of every orvelis run against the
# hashes in bench/outputs.sha256 (with one more untimed run
# through the remaining options). --record writes that file instead of checking it.
#
# Then the same cases on a second pair in $BENCH_DIR/widths (same pulses and seed, HIGH
# baseline 10 and LOW baseline 300), whose sample lines have one, two or three digits in every
# pulse (the HIGH baseline in one digit, pulses in two and three, the LOW branch in three);
# its outputs are checked for the one-thread runs against those with all threads.
set -euo pipefail

record=0
if [[ "${1:-}" == "--record" ]]; then
    record=1
    shift
fi
pulses=${1:-150000}
runs=${2:-5}

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
work=${BENCH_DIR:-/tmp/orvelis-bench}
hashes=$root/bench/outputs.sha256

if ! command -v /usr/bin/time >/dev/null 2>&1 || [[ ! -x /usr/bin/time ]]; then
    echo "installing GNU time" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVELIS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvelis orvelis-sim >/dev/null

# Simulates the pair of one benchmark into directory $1 (simulator options after it), times
# every case there and prints the table.
bench_pair() {
    local dir=$1
    shift
    mkdir -p "$dir"
    cd "$dir"
    local want="$pulses${*:+ $*}"
    if [[ ! -f pair.done || "$(cat pair.done)" != "$want" ]]; then
        rm -f pair.done
        "$build/orvelis-sim" --pulses "$pulses" --seed 1 --quiet "$@" \
            --high in1.dat --low in2.dat --truth truth.csv
        echo "$want" > pair.done
    fi
    bytes=$(($(stat -c %s in1.dat) + $(stat -c %s in2.dat)))
    cat in1.dat in2.dat > /dev/null
    cat in1.dat in2.dat > /dev/null

    # name|command; every orvelis run writes into its own output prefix.
    cases=(
        "wc -l|wc -l in1.dat in2.dat"
        "orvelis (default, -k 0)|$build/orvelis -o default"
        "orvelis -t 500 -v 2500|$build/orvelis -t 500 -v 2500 -o pileup"
        "orvelis -k 10|$build/orvelis -k 10 -o fixed"
        "orvelis ORVELIS_THREADS=1|env ORVELIS_THREADS=1 $build/orvelis -o one"
        "-t 500 -v 2500 THREADS=1|env ORVELIS_THREADS=1 $build/orvelis -t 500 -v 2500 -o pileone"
        "orvelis ORVELIS_THREADS=2|env ORVELIS_THREADS=2 $build/orvelis -o two"
        "orvelis ORVELIS_THREADS=4|env ORVELIS_THREADS=4 $build/orvelis -o four"
        "orvelis ORVELIS_THREADS=8|env ORVELIS_THREADS=8 $build/orvelis -o eight"
    )
    # An older build to compare with, timed in the same rounds: OLD_BUILD_DIR=<its build dir>.
    if [[ -n "${OLD_BUILD_DIR:-}" ]]; then
        cases+=(
            "old: orvelis (default)|$OLD_BUILD_DIR/orvelis -o olddefault"
            "old: ORVELIS_THREADS=1|env ORVELIS_THREADS=1 $OLD_BUILD_DIR/orvelis -o oldone"
            "old: -t 500 -v 2500|$OLD_BUILD_DIR/orvelis -t 500 -v 2500 -o oldpileup"
        )
    fi

    median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

    # Round by round, every case once per round, so that a slow spell of the machine falls on all
    # of them alike rather than on one case's runs.
    declare -A med cpumed rss times cpus
    for c in "${cases[@]}"; do
        times[${c%%|*}]=""
        cpus[${c%%|*}]=""
        rss[${c%%|*}]=0
    done
    for ((i = 0; i < runs; i++)); do
        for c in "${cases[@]}"; do
            name=${c%%|*}
            cmd=${c#*|}
            # Warm again before every run: the kernel may reclaim page cache between runs.
            cat in1.dat in2.dat > /dev/null
            start=$(date +%s%N)
            /usr/bin/time -f "%M %U %S" -o time.out $cmd > console.out 2>&1
            end=$(date +%s%N)
            times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", (b - a) / 1e9}') "
            read -r kb user sys < <(tail -1 time.out)
            cpus[$name]+="$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}') "
            peak=${rss[$name]}
            if ((kb > peak)); then
                rss[$name]=$kb
            fi
        done
    done
    for c in "${cases[@]}"; do
        name=${c%%|*}
        med[$name]=$(printf '%s\n' ${times[$name]} | median)
        cpumed[$name]=$(printf '%s\n' ${cpus[$name]} | median)
    done

    base=${med["wc -l"]}
    printf '\n%d pulses, %.1f MB of input, %d runs each (median wall time)\n\n' \
        "$pulses" "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')" "$runs"
    printf '%-28s %9s %9s %9s %10s %12s %10s\n' "run" "median s" "x wc -l" "CPU s" "MB/s" \
        "pulses/s" "peak MiB"
    for c in "${cases[@]}"; do
        name=${c%%|*}
        t=${med[$name]}
        awk -v n="$name" -v t="$t" -v base="$base" -v b="$bytes" -v p="$pulses" -v r="${rss[$name]}" \
            -v cpu="${cpumed[$name]}" \
            'BEGIN {printf "%-28s %9.3f %9.2f %9.2f %10.0f %12.0f %10.1f\n", n, t, t / base, cpu, b / 1e6 / t, p / t, r / 1024}'
    done
    awk -v a="${cpumed["orvelis (default, -k 0)"]}" -v b="${cpumed["orvelis ORVELIS_THREADS=1"]}" \
        'BEGIN {printf "\nCPU time of the default run against ORVELIS_THREADS=1: %.2f\n", a / b}'
    # The targets of running on all cores, each a ratio of medians of the same rounds.
    local cores
    cores=$(nproc)
    printf '\nAll cores (%d) against wc -l of both files (target at most 1.0): default %.2f, -t 500 -v 2500 %.2f\n' \
        "$cores" "$(awk -v a="${med["orvelis (default, -k 0)"]}" -v b="$base" 'BEGIN {print a / b}')" \
        "$(awk -v a="${med["orvelis -t 500 -v 2500"]}" -v b="$base" 'BEGIN {print a / b}')"
    printf 'CPU time on all cores against one thread (target at most 1.2): default %.2f, -t 500 -v 2500 %.2f\n' \
        "$(awk -v a="${cpumed["orvelis (default, -k 0)"]}" -v b="${cpumed["orvelis ORVELIS_THREADS=1"]}" 'BEGIN {print a / b}')" \
        "$(awk -v a="${cpumed["orvelis -t 500 -v 2500"]}" -v b="${cpumed["-t 500 -v 2500 THREADS=1"]}" 'BEGIN {print a / b}')"
    printf '\nScaling (default run): speed against n one-thread runs (target at least 0.7 until the all-core figure)\n'
    printf '%-10s %9s %9s %14s\n' "threads" "median s" "speed-up" "x n one-thread"
    local n name
    for n in 1 2 4 8 all; do
        case $n in
            1) name="orvelis ORVELIS_THREADS=1" ;;
            2) name="orvelis ORVELIS_THREADS=2" ;;
            4) name="orvelis ORVELIS_THREADS=4" ;;
            8) name="orvelis ORVELIS_THREADS=8" ;;
            all) name="orvelis (default, -k 0)" ;;
        esac
        awk -v n="$n" -v c="$cores" -v t="${med[$name]}" -v one="${med["orvelis ORVELIS_THREADS=1"]}" \
            'BEGIN {k = (n == "all") ? c : n; printf "%-10s %9.3f %9.2f %14.2f\n", (n == "all") ? n " (" c ")" : n, t, one / t, one / t / k}'
    done
    local peak=0 r
    for c in "${cases[@]}"; do
        r=${rss[${c%%|*}]}
        if [[ "${c%%|*}" != "wc -l" && "${c%%|*}" != old:* ]] && ((r > peak)); then
            peak=$r
        fi
    done
    awk -v r="$peak" 'BEGIN {printf "peak resident memory of any run (target under 300 MiB): %.1f MiB\n", r / 1024}'
    if [[ -n "${OLD_BUILD_DIR:-}" ]]; then
        printf '\nAgainst the old build, same rounds (wall, CPU): default %.2f %.2f, ORVELIS_THREADS=1 %.2f %.2f, -t 500 -v 2500 %.2f %.2f\n' \
            "$(awk -v a="${med["orvelis (default, -k 0)"]}" -v b="${med["old: orvelis (default)"]}" 'BEGIN {print a / b}')" \
            "$(awk -v a="${cpumed["orvelis (default, -k 0)"]}" -v b="${cpumed["old: orvelis (default)"]}" 'BEGIN {print a / b}')" \
            "$(awk -v a="${med["orvelis ORVELIS_THREADS=1"]}" -v b="${med["old: ORVELIS_THREADS=1"]}" 'BEGIN {print a / b}')" \
            "$(awk -v a="${cpumed["orvelis ORVELIS_THREADS=1"]}" -v b="${cpumed["old: ORVELIS_THREADS=1"]}" 'BEGIN {print a / b}')" \
            "$(awk -v a="${med["orvelis -t 500 -v 2500"]}" -v b="${med["old: -t 500 -v 2500"]}" 'BEGIN {print a / b}')" \
            "$(awk -v a="${cpumed["orvelis -t 500 -v 2500"]}" -v b="${cpumed["old: -t 500 -v 2500"]}" 'BEGIN {print a / b}')"
    fi
    awk -v a="${med["orvelis -t 500 -v 2500"]}" -v b="${med["orvelis (default, -k 0)"]}" \
        'BEGIN {printf "\n-t 500 -v 2500 against the default run: %.2f\n", a / b}'
    awk -v a="${med["-t 500 -v 2500 THREADS=1"]}" -v b="${med["orvelis ORVELIS_THREADS=1"]}" \
        'BEGIN {printf "-t 500 -v 2500 against the default run, both ORVELIS_THREADS=1: %.2f\n", a / b}'
    batch_of_copies .
    # The same batch with every run's output files in memory (tmpfs), where a fast enough one
    # is at hand: 15 runs that write and sync their matrix files to the disk at once wait for
    # it, which sha256sum does not have to.
    local shm=/dev/shm/orvelis-bench-$$
    if [[ -d /dev/shm && -w /dev/shm ]] && mkdir -p "$shm"; then
        batch_of_copies "$shm"
        rm -rf "$shm"
    fi
}

# A batch as a campaign runs it: as many runs of the pair as there are cores, all at once, each
# with ORVELIS_THREADS=1 in a folder of its own; pairs per second against cores x the rate of
# the one-thread run alone (1 when the runs do not get in each other's way). The host's speed
# drifts over seconds, so the batch is timed in rounds, each beside a one-thread run alone just
# before it, and the figure is the median of the rounds' ratios. Every run's matrices are those
# of the one-thread run. For reference the same is done in every round with sha256sum of the
# LOW file, which only computes: what the host gives any program that keeps every core busy.
# $1: the folder under which the runs write their output files (. for the benchmark's own).
batch_of_copies() {
    local out
    out=$(cd "$1" && pwd)
    local cores n start end solo round rounds=$(((runs + 1) / 2)) ratios="" rates="" runs_median=""
    local reference="" cpu_median=""
    cores=$(nproc)
    rm -rf batch "$out/batch"
    for ((n = 1; n <= cores; n++)); do
        mkdir -p "batch/$n" "$out/batch/$n"
    done
    for ((round = 0; round < rounds; round++)); do
        cat in1.dat in2.dat > /dev/null
        start=$(date +%s%N)
        ORVELIS_THREADS=1 /usr/bin/time -f "%U %S" -o solo_cpu.out "$build/orvelis" \
            -o "$out/solo" > console.out 2>&1
        end=$(date +%s%N)
        solo=$((end - start))
        cat in1.dat in2.dat > /dev/null
        start=$(date +%s%N)
        for ((n = 1; n <= cores; n++)); do
            (cd "batch/$n" && ORVELIS_THREADS=1 /usr/bin/time -f "%e %U %S" -o wall.out \
                "$build/orvelis" -f ../../in1.dat -d ../../in2.dat -o "$out/batch/$n/run" \
                > console.out 2>&1) &
        done
        wait
        end=$(date +%s%N)
        for ((n = 1; n <= cores; n++)); do
            for f in Eamp.csv Eint.csv; do
                if ! cmp -s "$out/batch/$n/run_$f" "one_$f"; then
                    echo "run $n of the batch wrote another $f than the one-thread run" >&2
                    exit 1
                fi
            done
        done
        # The median run of the batch against the run alone: what the runs cost each other,
        # apart from the wait for the slowest.
        runs_median+="$(for f in batch/*/wall.out; do tail -n 1 "$f" | cut -d' ' -f1; done | median | awk -v s="$solo" '{printf "%.4f", $1 / (s / 1e9)}') "
        # And its CPU time: what a program that shares nothing with the others pays in CPU time
        # when every core is busy (the host's part of any all-core CPU figure).
        cpu_median+="$(for f in batch/*/wall.out; do tail -n 1 "$f" | awk '{print $2 + $3}'; done | median | awk -v s="$(tail -n 1 solo_cpu.out)" '{split(s, a, " "); printf "%.4f", $1 / (a[1] + a[2])}') "
        ratios+="$(awk -v s="$solo" -v b="$((end - start))" 'BEGIN {printf "%.4f", s / b}') "
        rates+="$(awk -v c="$cores" -v b="$((end - start))" 'BEGIN {printf "%.4f", c / (b / 1e9)}') "
        # The same for a program that only computes: what the host gives one that keeps every
        # core busy, against the same program alone.
        start=$(date +%s%N)
        sha256sum in2.dat > /dev/null
        end=$(date +%s%N)
        solo=$((end - start))
        start=$(date +%s%N)
        for ((n = 1; n <= cores; n++)); do
            sha256sum in2.dat > /dev/null &
        done
        wait
        end=$(date +%s%N)
        reference+="$(awk -v s="$solo" -v b="$((end - start))" 'BEGIN {printf "%.4f", s / b}') "
    done
    rm -rf batch solo_* "$out/batch" "$out"/solo_*
    local where="output files in the benchmark's folder"
    [[ "$out" == "$(pwd)" ]] || where="output files in $out, a tmpfs"
    awk -v c="$cores" -v k="$rounds" -v r="$(printf '%s\n' $ratios | median)" \
        -v p="$(printf '%s\n' $rates | median)" -v m="$(printf '%s\n' $runs_median | median)" \
        -v h="$(printf '%s\n' $reference | median)" -v u="$(printf '%s\n' $cpu_median | median)" \
        -v w="$where" 'BEGIN {
        printf "batch of %d one-thread runs at once (%d rounds, each beside a one-thread run alone; %s): %.2f pairs/s = %.2f x (%d cores x the one-thread rate)\n",
            c, k, w, p, r, c
        printf "the median run of the batch took %.2f x the time of the run alone, %.2f x its CPU time\n", m, u
        printf "reference: %d runs of sha256sum at once made %.2f x (%d x the rate of one alone)\n", c, h, c }'
}

# Every matrix file of the one-thread runs is the same as that of the run with all threads (the
# statistics files differ in the output names they quote).
same_as_threaded() {
    local f
    for f in default_*.csv; do
        if ! cmp -s "$f" "one_${f#default_}"; then
            echo "ORVELIS_THREADS=1 wrote another ${f#default_} than the default run$1" >&2
            exit 1
        fi
    done
    local n
    for n in two four eight; do
        for f in default_*.csv; do
            if ! cmp -s "$f" "${n}_${f#default_}"; then
                echo "the run with ${n} threads wrote another ${f#default_} than the default run$1" >&2
                exit 1
            fi
        done
    done
    for f in pileup_*.csv; do
        if ! cmp -s "$f" "pileone_${f#pileup_}"; then
            echo "ORVELIS_THREADS=1 -t 500 -v 2500 wrote another ${f#pileup_} than with all threads$1" >&2
            exit 1
        fi
    done
}

bench_pair "$work"

# Output identity: every file that the runs wrote, by name, plus one untimed run through the
# other options (second method, correction, short interval, export window).
"$build/orvelis" -m 2 -z 32 -x 1 -b 100 -c 0100200000001000 -o misc > console.out 2>&1
same_as_threaded ""
outputs=(default_* pileup_* fixed_* misc_*)
if ((record)); then
    sha256sum "${outputs[@]}" > "$hashes"
    echo "recorded $(wc -l < "$hashes") output hashes in $hashes"
elif [[ -f "$hashes" ]]; then
    if sha256sum --quiet -c "$hashes"; then
        echo "outputs identical to bench/outputs.sha256 ($(wc -l < "$hashes") files)"
    else
        echo "OUTPUTS DIFFER from bench/outputs.sha256" >&2
        exit 1
    fi
fi

# The second pair: sample lines of one, two and three digits mixed in every pulse.
printf '\nSecond pair: HIGH baseline 10, LOW baseline 300 (sample lines of 1 to 3 digits)\n'
bench_pair "$work/widths" --high-baseline 10 --low-baseline 300
same_as_threaded " on the second pair"
echo "second pair: ORVELIS_THREADS=1 outputs identical to the default run's"
