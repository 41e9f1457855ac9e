"""Shared helpers of the orvelis-plot tests: the package on the path, the command, matrix files."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
PLOT = os.path.join(TOOLS, "orvelis-plot")
sys.path.insert(0, TOOLS)
os.environ.setdefault("MPLBACKEND", "Agg")


def write_matrix(path, cells):
    """Writes {(row, column): count} as orvelis does: header, row-major cell lines, CR LF."""
    lines = ["XRANGE=4095", "YRANGE=4095", "[DATA]"]
    lines += [f"{r}   {c}   {v}" for (r, c), v in sorted(cells.items()) if v > 0]
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())
    return str(path)


def run_plot(*args, cwd=None):
    """Runs orvelis-plot with this interpreter; returns (status, stdout, stderr)."""
    r = subprocess.run([sys.executable, PLOT, *map(str, args)], cwd=cwd, capture_output=True,
                       text=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


@pytest.fixture
def plot():
    return run_plot
