#!/usr/bin/env bash
# Network input over loopback: orvelis-send -> orvelis -i, pulses of 1000 samples.
#   bash bench/network_rate.sh [build dir, default build/release] [pulses, default 100000] [rounds, default 5]
# Simulates a pair (seed 1, no data losses) into BENCH_DIR (default /tmp/orvelis-bench-net),
# then measures, each against the file run of the same pair (the reference):
#   1. keep-up mode (the sender paces itself by the receiver's acknowledgements) at a 1500-byte
#      MTU and with large datagrams: the rate reached, lossless by construction;
#   2. fixed rates (--rate), large datagrams and 1500-byte MTU: the highest rate at which the
#      receiver reports nothing lost, incomplete or malformed.
# The cases are run in `rounds` rounds, every case once per round (so that a slow spell of the
# machine falls on all of them alike), and each figure is the median of its rounds: the rates,
# their ratios to the file run of the same round, and the highest lossless fixed rate.
# Everything goes to 127.0.0.1 on a port the kernel picked as free; every run is bounded by
# timeout. Needs /usr/bin/python3 (to pick the port).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
pulses=${2:-100000}
rounds=${3:-5}
dir=${BENCH_DIR:-/tmp/orvelis-bench-net}
if [ ! -x "$build/orvelis" ] || [ ! -x "$build/orvelis-send" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j8 --target orvelis orvelis-send orvelis-sim >/dev/null
fi
build=$(cd "$build" && pwd)
mkdir -p "$dir"
cd "$dir"
if [ ! -s high.dat ] || [ "$(cat pulses 2>/dev/null)" != "$pulses" ]; then
    "$build/orvelis-sim" --pulses "$pulses" --samples 1000 --loss-rate 0 --seed 1 --quiet \
        --high high.dat --low low.dat --truth truth.csv
    echo "$pulses" >pulses
fi
cat high.dat low.dat >/dev/null  # into the page cache

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0))
print(s.getsockname()[1])'
}

now() { date +%s.%N; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# The reference: the same pair from the files; prints its rate.
file_run() {
    local t0 t1
    t0=$(now)
    "$build/orvelis" -f high.dat -d low.dat -o file -k 10 >file.log
    t1=$(now)
    awk -v n="$pulses" -v a="$t0" -v b="$t1" 'BEGIN { print n / (b - a) }'
}

# One network run; prints "rate_reached lost incomplete malformed".
net_run() {
    local port
    port=$(free_port)
    timeout 300 "$build/orvelis" -i "$port" -o net -k 10 >net.log 2>&1 &
    local receiver=$!
    local sent
    sent=$(timeout 300 "$build/orvelis-send" -f high.dat -d low.dat "$@" "127.0.0.1:$port" |
        sed -n 's/.* s: \([0-9]*\) pulses\/s.*/\1/p')
    wait "$receiver" || true
    local counts
    counts=$(sed -n 's/^Pulzy  *sestavene *\([0-9]*\) *nekompletni *\([0-9]*\) *ztracene *\([0-9]*\)/\1 \2 \3/p' \
        net_statistics.txt)
    local bad
    bad=$(sed -n 's/.*zahozene vadne *\([0-9]*\).*/\1/p' net_statistics.txt)
    set -- $counts
    echo "${sent:-0} $3 $2 ${bad:-?} $1"
}

# Per case: the rates of the rounds, their ratios to the round's file run, and the worst loss
# counts seen (lost, incomplete, malformed).
declare -A rates ratios worst
note() {
    local label=$1 rate=$2 lost=$3 inc=$4 bad=$5 ref=$6
    rates[$label]+="$rate "
    ratios[$label]+="$(awk -v r="$rate" -v f="$ref" 'BEGIN { printf "%.4f", r / f }') "
    local w=(${worst[$label]:-0 0 0})
    [ "$lost" != "?" ] && [ "$lost" -gt "${w[0]}" ] && w[0]=$lost
    [ "$inc" != "?" ] && [ "$inc" -gt "${w[1]}" ] && w[1]=$inc
    [ "$bad" != "?" ] && [ "$bad" -gt "${w[2]}" ] && w[2]=$bad
    worst[$label]="${w[*]}"
}

grep -a "^Prijem pulzu" <("$build/orvelis" -i "$(free_port)" -o probe -p 0 & sleep 0.3;
    kill -INT $! 2>/dev/null; wait 2>/dev/null) || true

labels=("file run (reference)" "keep-up, --mtu 1500" "keep-up, --mtu 65535")
ladder=(25000 50000 75000 100000 125000 150000 200000)
declare -A lossless
for ((round = 0; round < rounds; round++)); do
    ref=$(file_run)
    note "file run (reference)" "$ref" 0 0 0 "$ref"
    for mtu in 1500 65535; do
        read -r rate lost inc bad _ <<<"$(net_run --mtu "$mtu")"
        note "keep-up, --mtu $mtu" "$rate" "$lost" "$inc" "$bad" "$ref"
    done
    # The fixed rates up the ladder until one loses a pulse: the highest lossless rate reached.
    for mtu in 65535 1500; do
        best=0
        for want in "${ladder[@]}"; do
            label="--rate $want, --mtu $mtu"
            read -r rate lost inc bad _ <<<"$(net_run --mtu "$mtu" --rate "$want")"
            note "$label" "$rate" "$lost" "$inc" "$bad" "$ref"
            if [ "$lost" = 0 ] && [ "$inc" = 0 ] && [ "$bad" = 0 ]; then
                [ "$rate" -gt "$best" ] && best=$rate
            else
                break
            fi
        done
        lossless[$mtu]+="$best "
    done
done

printf "%d rounds of %d pulses, medians (the ratios are each round's against its file run)\n" \
    "$rounds" "$pulses"
for mtu in 65535 1500; do
    for want in "${ladder[@]}"; do
        labels+=("--rate $want, --mtu $mtu")
    done
done
for label in "${labels[@]}"; do
    [ -n "${rates[$label]:-}" ] || continue
    read -r lost inc bad <<<"${worst[$label]}"
    printf "%-34s %10.0f pulses/s   %.2f x file run   rounds %d   worst: lost %s incomplete %s malformed %s\n" \
        "$label" "$(printf '%s\n' ${rates[$label]} | median)" \
        "$(printf '%s\n' ${ratios[$label]} | median)" "$(wc -w <<<"${rates[$label]}")" \
        "$lost" "$inc" "$bad"
done
for mtu in 65535 1500; do
    printf "highest lossless rate reached, --mtu %s: median %.0f pulses/s (rounds: %s)\n" "$mtu" \
        "$(printf '%s\n' ${lossless[$mtu]} | median)" "${lossless[$mtu]% }"
done
