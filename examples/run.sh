#!/usr/bin/env bash
# The main job, end to end: build every program (into build/: orvelis, orvelis-send,
# orvelis-merge, orvelis-sim, and the man pages; tools/orvelis-batch and tools/orvelis-plot
# find them there), simulate a pair of pulse files with a fixed seed, and process it with
# orvelis using the automatic gain calibration (-k 0, the default).
#
#   bash examples/run.sh
#
# Everything lands in examples/out/:
#   in1.dat, in2.dat       the simulated HIGH and LOW pulse files (20000 pulses, seed 1)
#   truth.csv              what was simulated, one row per pulse
#   example_Eamp.csv       amplitude x discrimination parameter count matrix
#   example_Eint.csv       integral energy x discrimination parameter count matrix
#   example_statistics.txt statistics of the run; its last report gives the calibrated gain ratio
#   orvelis.log            the console output of orvelis
#   example_fom.csv        figure of merit of the gamma/neutron separation per energy slice
#   example_map.png        the PSD map: amplitude against discrimination parameter
#   example_report.png     one page: the map, the spectra, the FOM per slice, the key figures
# and the figure of merit per energy slice is printed at the end (tools/orvelis-plot, which
# runs with Debian's python3 and its numpy, matplotlib and scipy).
set -euo pipefail

cd "$(dirname "$0")/.."
out=examples/out

# Installs what this job uses when it is missing: the compiler, CMake and scdoc, and Debian's
# Python with numpy, matplotlib and scipy for orvelis-plot.
bash tools/setup.sh build plots
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVELIS_TESTS=OFF
cmake --build build -j 4

mkdir -p "$out"
build/orvelis-sim --seed 1 --pulses 20000 \
    --high "$out/in1.dat" --low "$out/in2.dat" --truth "$out/truth.csv"
build/orvelis -f "$out/in1.dat" -d "$out/in2.dat" -o "$out/example" -k 0 > "$out/orvelis.log"

echo
grep "Prvni pomer zesileni" "$out/example_statistics.txt" | tail -1
tools/orvelis-plot fom "$out/example_Eamp.csv" --csv "$out/example_fom.csv"
tools/orvelis-plot map "$out/example_Eamp.csv" -o "$out/example_map.png"
tools/orvelis-plot report "$out/example" -o "$out/example_report.png"
