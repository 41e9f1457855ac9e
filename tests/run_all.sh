#!/usr/bin/env bash
# Builds and runs the whole test suite: optimised (with the install, man page and Debian
# package tests), then under ASan + UBSan; then the tests of the threads under ThreadSanitizer
# and the reader built with its portable sample scanner; then each fuzz target of fuzz/ for a
# minute. After each CTest run the skipped tests are listed with their reasons.
set -euo pipefail
cd "$(dirname "$0")/.."
# Installs whatever of tools/packages.txt is missing (nothing when all is there).
bash tools/setup.sh
jobs=$(nproc)
# CTest shows a skipped test only as "(Skipped)": after each run the reasons are printed too.
run_ctest() {
    local dir=$1 status=0
    shift
    ctest --test-dir "$dir" --output-junit ctest-results.xml "$@" || status=$?
    python3 tests/skip_reasons.py "$dir/ctest-results.xml" || true
    return "$status"
}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DORVELIS_TESTS=ON
cmake --build build/release -j"$jobs"
run_ctest build/release --output-on-failure -j"$jobs"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELIS_SANITIZE=ON -DORVELIS_TESTS=ON
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build/sanitize --output-on-failure -j"$jobs"

# Only what runs threads or runs the program under every thread plan is built here; the tests
# of the other executables show up as not built and are left out.
thread_tests=(platform_progress_test platform_orderedWork_test pipeline_threadPlan_test
              loadKadmul_readahead_test loadKadmul_reader_test netInput_receiver_test
              eventOutput_test)
e2e_tests=(e2e_run_skeleton_test e2e_conditioning_test e2e_pileup_export_test e2e_reports_test
           e2e_simulator_test e2e_network_test e2e_stretches_test)
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELIS_TSAN=ON -DORVELIS_TESTS=ON
cmake --build build/tsan -j"$jobs" --target orvelis orvelis-sim orvelis-send "${thread_tests[@]}" \
    "${e2e_tests[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest build/tsan --output-on-failure -j"$jobs" -E NOT_BUILT

# The portable sample scanner: the reader's tests and the whole-program tests.
cmake -S . -B build/portable -DCMAKE_BUILD_TYPE=Release -DORVELIS_PORTABLE_READER=ON -DORVELIS_TESTS=ON
cmake --build build/portable -j"$jobs" --target orvelis orvelis-sim orvelis-send \
    loadKadmul_reader_test loadKadmul_readahead_test loadKadmul_equivalence_test \
    loadKadmul_stretches_test "${e2e_tests[@]}"
run_ctest build/portable --output-on-failure -j"$jobs" -E NOT_BUILT

bash fuzz/run.sh 60
