#!/usr/bin/env bash
# Reading a count matrix file with the orvelisplot module against two references on the same
# file in the same run: reading its bytes only, and numpy's own text reader (np.loadtxt) on it.
# Medians of 7 runs each, in turn, after a warm-up.
#
#   bash bench/plot_load.sh [MATRIX.csv ...]
#
# Without arguments: the amplitude matrix of the main job (examples/out/example_Eamp.csv, a
# 20000-pulse run; run examples/run.sh first) and a synthetic file of a million occupied cells.
set -euo pipefail
cd "$(dirname "$0")/.."
files=("$@")
if ((${#files[@]} == 0)); then
    [[ -f examples/out/example_Eamp.csv ]] || { echo "run bash examples/run.sh first" >&2; exit 2; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/orvelis-plot-load-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    /usr/bin/python3 - "$work/million.csv" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
flat = np.sort(rng.choice(4096 * 4096, 1_000_000, replace=False))
counts = rng.integers(1, 1000, flat.size)
with open(sys.argv[1], "wb") as f:
    f.write(b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n")
    f.write(b"".join(b"%d   %d   %d\r\n" % t for t in zip((flat // 4096).tolist(), (flat % 4096).tolist(), counts.tolist())))
PY
    files=(examples/out/example_Eamp.csv "$work/million.csv")
fi
/usr/bin/python3 - "${files[@]}" <<'PY'
import os, statistics, sys, time
sys.path.insert(0, "tools")
import numpy as np
from orvelisplot import load_cells, load_matrix

def read_bytes(p):
    with open(p, "rb") as f:
        return f.read()

cases = [
    ("read the bytes only (reference)", read_bytes),
    ("np.loadtxt(skiprows=3) (reference)", lambda p: np.loadtxt(p, dtype=np.int64, skiprows=3)),
    ("load_cells", load_cells),
    ("load_matrix (dense)", load_matrix),
    ("load_matrix(sparse=True)", lambda p: load_matrix(p, sparse=True)),
]
for path in sys.argv[1:]:
    cells = load_cells(path)
    print(f"{path}: {os.path.getsize(path)} bytes, {len(cells)} cells, {cells.total()} counts")
    times = {name: [] for name, _ in cases}
    for _, f in cases:
        f(path)  # warm-up: page cache and imports
    for _ in range(7):
        for name, f in cases:
            t = time.perf_counter()
            f(path)
            times[name].append(time.perf_counter() - t)
    ref = statistics.median(times[cases[0][0]])
    ref2 = statistics.median(times[cases[1][0]])
    print(f"  {'case':36s} {'median ms':>10s} {'x bytes':>8s} {'x loadtxt':>9s}")
    for name, _ in cases:
        m = statistics.median(times[name])
        print(f"  {name:36s} {m * 1000:10.2f} {m / ref:8.1f} {m / ref2:9.2f}")
PY
