#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/<name>_fuzz.cpp) with clang and runs each for a bounded time,
# one after another, from its committed seeds in fuzz/corpus/<name>/.
#
#   bash fuzz/run.sh [seconds per target, default 60] [libFuzzer options...]
#
# An input that runs longer than 5 s is a finding (-timeout=5: a hang). The targets' own
# output is dropped (-close_fd_mask=3). New inputs go to
# build/fuzz/corpus/<name>/ (the committed seeds are only read), findings to
# build/fuzz/findings/, each target's log to build/fuzz/<name>.log. Exit status 1 when a
# target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
clang=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z "$clang" ]]; then
    echo "fuzz/run.sh: clang++ not found (bash tools/setup.sh fuzzing)" >&2
    exit 1
fi
build=build/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clang" \
    -DORVELIS_FUZZ=ON -DORVELIS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers
mkdir -p "$build/findings"
status=0
for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    mkdir -p "$build/corpus/$name" "fuzz/corpus/$name"
    echo "== fuzz $name: $seconds s"
    if ! "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=5 -print_final_stats=1 -close_fd_mask=3 \
        -artifact_prefix="$build/findings/${name}-" "$@" \
        "$build/corpus/$name" "fuzz/corpus/$name" 2>"$build/$name.log"; then
        status=1
        tail -n 60 "$build/$name.log" >&2
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
        "$build/$name.log" || true
done
exit "$status"
