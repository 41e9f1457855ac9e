"""Companion of orvelis for pictures and figures of a run (numpy, matplotlib, scipy).

For notebooks, with tools/ on sys.path:

    from orvelisplot import load_matrix, load_final_report
    m = load_matrix("run1_Eamp.csv")          # 4096 x 4096 int64, [energy, parameter]
    s = load_matrix("run1_Eamp.csv", sparse=True)
    r = load_final_report("run1_statistics.txt")
    r["pulses_processed"], r["gain_ratio"]

`load_cells` gives the occupied cells as three arrays, the fastest form to project or bin.
"""

from .data import Cells, FormatError, load_cells, load_final_report, load_matrix

__all__ = ["Cells", "FormatError", "load_cells", "load_final_report", "load_matrix"]
