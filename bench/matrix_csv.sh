#!/bin/sh
# Builds the CSV writer benchmark (Release, benchmarks on) and runs it.
#   bench/matrix_csv.sh [build directory] [output directory] [repetitions]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
out=${2:-/tmp}
reps=${3:-15}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVELIS_BENCH=ON >/dev/null
cmake --build "$build" --target matrix_csv_bench -j4 >/dev/null
"$build/bench/matrix_csv_bench" "$out" "$reps"
