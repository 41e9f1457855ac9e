#!/usr/bin/env bash
# Output speed of orvelis-sim: writes a pair of about 1 GB (both files together) with the
# default model, reports MB/s of output on one core, and deletes the files again.
#
#   bash bench/sim_speed.sh [build-dir] [pulses]
#
# The build directory (default: build) must hold orvelis-sim. The files go to $TMPDIR (or
# /tmp); 141000 pulses of 1000 samples make about 1.0 GB.
set -euo pipefail

build=${1:-build}
pulses=${2:-141000}
sim="$build/orvelis-sim"
[[ -x "$sim" ]] || { echo "no $sim; build the orvelis-sim target first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-sim-speed-XXXXXX")
trap 'rm -rf "$work"' EXIT

TIMEFORMAT='%R %U %S'
{ time "$sim" --quiet --seed 7 --pulses "$pulses" \
    --high "$work/in1.dat" --low "$work/in2.dat" --truth "$work/truth.csv" 2>&3 ; } 3>&2 2> "$work/time"

bytes=$(( $(stat -c %s "$work/in1.dat") + $(stat -c %s "$work/in2.dat") ))
read -r wall user sys < "$work/time"
awk -v b="$bytes" -v t="$wall" -v u="$user" -v s="$sys" -v n="$pulses" 'BEGIN {
    printf "orvelis-sim: %d pulses, pair %.1f MB in %.2f s: %.0f MB/s (user %.2f s, system %.2f s)\n",
           n, b / 1e6, t, b / 1e6 / t, u, s
}'
