#!/usr/bin/env bash
# Cost of the event stream (orvelis -u) and the live viewer's highest lossless event rate.
#
#   bash bench/event_stream.sh [runs]
#
# 1. The -u overhead at the file path's full rate, on bench/throughput.sh's pair (150000 pulses
#    of 1000 samples, seed 1, simulated like throughput.sh does, into $EVENT_BENCH_DIR, default
#    /tmp/orvelis-event-bench, a folder of its own so that the two benchmarks can run at once),
#    default options, with all threads and with ORVELIS_THREADS=1: in `runs`
#    rounds (default 5) a run without -u, one with -u to a sink that only receives and one with
#    -u to tools/orvelis-live, interleaved, the page cache warmed before every run, and `wc -l`
#    of the pair for scale. Prints the median wall times, the ratios with/without -u (the
#    target: at most 1.05) and what the viewer received. The outputs of the runs with -u are checked: matrices identical to the runs
#    without, and the default run's against bench/outputs.sha256 (the statistics file with the
#    stream's lines and the -u and -o lines of its listing put back as without -u).
# 2. The viewer's highest lossless event rate on loopback: a fresh orvelis-live, and
#    bench/event_sender.py at rising rates, 2 s each; a rate is lossless when the viewer's
#    /status.json then shows no lost datagram and no missing event. Prints each rate, the
#    highest lossless one (the target: at least 500000 events/s) and the viewer's peak memory.
set -euo pipefail

runs=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build/bench}")
work=${EVENT_BENCH_DIR:-/tmp/orvelis-event-bench}
hashes=$root/bench/outputs.sha256
live=$root/tools/orvelis-live

# A build directory of its own is configured here; one given in BUILD_DIR is used as it is.
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVELIS_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j6 --target orvelis orvelis-sim >/dev/null

mkdir -p "$work"
cd "$work"
if [[ ! -f pair.done || "$(cat pair.done)" != "150000" ]]; then
    rm -f pair.done
    "$build/orvelis-sim" --pulses 150000 --seed 1 --quiet --high in1.dat --low in2.dat \
        --truth truth.csv
    echo 150000 > pair.done
fi
mkdir -p ustream

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", (b - a) / 1e9}'; }

viewer_pid=""
stop_viewer() {
    if [[ -n "$viewer_pid" ]]; then
        kill "$viewer_pid" 2>/dev/null || true
        wait "$viewer_pid" 2>/dev/null || true
        viewer_pid=""
    fi
}
trap stop_viewer EXIT

# Starts orvelis-live on free ports; sets udp, http and viewer_pid.
start_viewer() {
    "$live" --udp 0 --http 0 > viewer.out 2>&1 &
    viewer_pid=$!
    local line=""
    for ((i = 0; i < 100; i++)); do
        line=$(head -n 1 viewer.out 2>/dev/null || true)
        [[ "$line" == *"page at"* ]] && break
        sleep 0.1
    done
    udp=$(sed -n 's/.*UDP port \([0-9]*\) .*/\1/p' <<< "$line")
    http=$(sed -n 's/.*page at http:\/\/[^:]*:\([0-9]*\)\/.*/\1/p' <<< "$line")
    [[ -n "$udp" && -n "$http" ]] || { echo "orvelis-live did not start: $line" >&2; exit 1; }
}

status_field() {  # status_field NAME...: the fields of the viewer's /status.json, one a line
    /usr/bin/python3 -c 'import json, sys, urllib.request
s = json.load(urllib.request.urlopen(sys.argv[1], timeout=10))
print(*(s[k] for k in sys.argv[2:]))' "http://127.0.0.1:$http/status.json" "$@"
}

# ---- 1. The -u overhead.

# A plain sink for the stream besides the viewer: a loop that only receives, so that the figure
# with it is the cost of -u to orvelis alone, the one with the viewer what a run beside its live
# view pays on a machine whose cores it shares.
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
b = bytearray(65536)
while True:
    s.recv_into(b)
' > sink.out &
sink_pid=$!
start_viewer
for ((i = 0; i < 50; i++)); do
    sink=$(head -n 1 sink.out 2>/dev/null || true)
    [[ -n "$sink" ]] && break
    sleep 0.1
done
declare -A times
cases=("all threads|" "ORVELIS_THREADS=1|ORVELIS_THREADS=1")
modes=(plain sink viewer)
for ((i = 0; i < runs; i++)); do
    cat in1.dat in2.dat > /dev/null
    start=$(date +%s%N)
    wc -l in1.dat in2.dat > /dev/null
    end=$(date +%s%N)
    times[wc]+="$(seconds "$start" "$end") "
    for c in "${cases[@]}"; do
        name=${c%%|*}
        envs=${c#*|}
        for mode in "${modes[@]}"; do
            args=(-o "ustream/$mode${envs:+one}")
            case $mode in
                sink) args+=(-u "$sink") ;;
                viewer) args+=(-u "$udp") ;;
            esac
            cat in1.dat in2.dat > /dev/null
            start=$(date +%s%N)
            env $envs "$build/orvelis" "${args[@]}" > console.out 2>&1
            end=$(date +%s%N)
            times["$name $mode"]+="$(seconds "$start" "$end") "
        done
    done
done
sleep 1
read -r received lost missing < <(status_field events_received datagrams_lost events_missing)
stop_viewer
kill "$sink_pid" 2>/dev/null || true
wait "$sink_pid" 2>/dev/null || true

for f in Eamp.csv Eint.csv; do
    for p in "" one; do
        for mode in sink viewer; do
            cmp -s "ustream/plain${p}_$f" "ustream/$mode${p}_$f" ||
                { echo "-u changed $f${p:+ (ORVELIS_THREADS=1)}" >&2; exit 1; }
        done
    done
    want=$(awk -v f="default_$f" '$2 == f {print $1}' "$hashes")
    [[ "$(sha256sum < "ustream/viewer_$f" | cut -d' ' -f1)" == "$want" ]] ||
        { echo "the -u run's $f differs from bench/outputs.sha256" >&2; exit 1; }
done
# The statistics file of the -u run, with its -o and -u listing lines and the stream's lines of
# the final report as a run without -u has them.
sed -e 's|^\(-o vystupni soubor (0 - neukladat)  *\)ustream/viewer|\1default|' \
    -e "s|^\(-u vystup pres UDP (0-neposilat, jinak UDP port)  *\)$udp|\10|" \
    -e 's|ustream/viewer_|default_|' -e '/^VYSTUP UDALOSTI (UDP /,+2d' \
    ustream/viewer_statistics.txt > ustream/normalised.txt
want=$(awk '$2 == "default_statistics.txt" {print $1}' "$hashes")
[[ "$(sha256sum < ustream/normalised.txt | cut -d' ' -f1)" == "$want" ]] ||
    { echo "the -u run's statistics file differs beyond the stream's lines" >&2; exit 1; }

wc_median=$(printf '%s\n' ${times[wc]} | median)
counted=$(grep -a "Celkem pulzu" ustream/viewer_statistics.txt | tail -1 | awk '{print $NF}')
printf '\n-u overhead: 150000 pulses (%s counted), %d rounds, median wall time\n' "$counted" "$runs"
printf '%-20s %10s %10s %10s %10s %10s %12s\n' "threads" "without s" "-u sink s" "ratio" \
    "-u view s" "ratio" "events/s"
for c in "${cases[@]}"; do
    name=${c%%|*}
    a=$(printf '%s\n' ${times["$name plain"]} | median)
    b=$(printf '%s\n' ${times["$name sink"]} | median)
    v=$(printf '%s\n' ${times["$name viewer"]} | median)
    awk -v n="$name" -v a="$a" -v b="$b" -v v="$v" -v c="$counted" \
        'BEGIN {printf "%-20s %10.3f %10.3f %10.3f %10.3f %10.3f %12.0f\n", n, a, b, b / a, v, v / a, c / b}'
done
printf 'wc -l of the pair: %.3f s; outputs with -u identical; the viewer got %s events of the last run (%s datagrams lost, %s events missing)\n' \
    "$wc_median" "$received" "$lost" "$missing"

# ---- 2. The viewer's highest lossless event rate.

start_viewer
best=0
printf '\nviewer on loopback, 2 s per rate\n'
printf '%14s %14s %10s %12s\n' "events/s" "reached" "lost dgrams" "missing ev."
for rate in 250000 500000 750000 1000000 1500000 2000000 3000000; do
    read -r sent reached < <(/usr/bin/python3 "$root/bench/event_sender.py" 127.0.0.1 "$udp" "$rate" 2)
    for ((i = 0; i < 50; i++)); do
        read -r state lost missing < <(status_field state datagrams_lost events_missing)
        [[ "$state" == ended ]] && break
        sleep 0.1
    done
    sleep 0.3
    read -r state lost missing received < <(status_field state datagrams_lost events_missing events_received)
    printf '%14d %14d %10d %12d\n' "$rate" "$reached" "$lost" "$missing"
    if [[ "$lost" == 0 && "$missing" == 0 && "$received" == "$sent" ]]; then
        best=$rate
    else
        break
    fi
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$viewer_pid/status")
stop_viewer
printf 'highest lossless event rate of the viewer: %d events/s (target 500000); its peak memory %.0f MiB\n' \
    "$best" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')"
