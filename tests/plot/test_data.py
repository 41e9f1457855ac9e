"""Loading count matrix files and the final report of a statistics file."""

import numpy as np
import pytest

from conftest import write_matrix
from orvelisplot import FormatError, load_cells, load_final_report, load_matrix


def test_matrix_dense_and_sparse_hold_the_cells(tmp_path):
    cells = {(12, 40): 2, (12, 345): 7, (0, 0): 1, (4095, 4095): 2147483647, (1000, 4065): 5}
    path = write_matrix(tmp_path / "m.csv", cells)
    dense = load_matrix(path)
    assert dense.shape == (4096, 4096)
    assert dense.dtype == np.int64
    for (r, c), v in cells.items():
        assert dense[r, c] == v
    assert dense.sum() == sum(cells.values())
    sparse = load_matrix(path, sparse=True)
    assert sparse.shape == (4096, 4096)
    assert sparse.nnz == len(cells)
    assert (sparse.toarray() == dense).all()
    c = load_cells(path)
    assert list(c.rows) == [0, 12, 12, 1000, 4095]
    assert list(c.columns) == [0, 40, 345, 4065, 4095]


def test_matrix_cells_listed_twice_or_out_of_order_are_added(tmp_path):
    path = tmp_path / "m.csv"
    path.write_bytes(b"XRANGE=4095\nYRANGE=4095\n[DATA]\n7 8 1\n3 4 5\n7 8 2\n")  # LF line ends
    dense = load_matrix(str(path))
    assert dense[7, 8] == 3 and dense[3, 4] == 5 and dense.sum() == 8
    assert load_matrix(str(path), sparse=True)[7, 8] == 3


def test_header_only_is_an_empty_matrix(tmp_path):
    path = write_matrix(tmp_path / "m.csv", {})
    assert load_cells(path).total() == 0
    assert load_matrix(path).sum() == 0


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("empty file", b"", "empty file"),
        ("other text", b"hello\r\nworld\r\n", "not a count matrix file (line 1"),
        ("second header line", b"XRANGE=4095\r\nXRANGE=4095\r\n[DATA]\r\n", "line 2"),
        ("cut in the header", b"XRANGE=4095\r\nYRANGE=4095\r\n[DA", "line 3"),
        ("cut in a cell line", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   2   3\r\n4   5", "truncated: line 5"),
        ("two numbers", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   2   3\r\n4   5\r\n", "line 5"),
        ("a comment", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   2   3\r\n# 4 5 6\r\n", "line 5"),
        ("a word", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   x   3\r\n", "line 4"),
        ("row too big", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   2   3\r\n4096   5   1\r\n", "line 5: row 4096"),
        ("negative column", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   -2   3\r\n", "line 4"),
        ("fraction", b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   2   3.5\r\n", "line 4"),
    ],
)
def test_matrix_format_errors_name_the_line(tmp_path, name, content, message):
    path = tmp_path / "m.csv"
    path.write_bytes(content)
    with pytest.raises(FormatError) as e:
        load_cells(str(path))
    assert message in str(e.value), name
    assert str(path) in str(e.value)


def test_missing_file(tmp_path):
    with pytest.raises(FormatError, match="cannot read"):
        load_cells(str(tmp_path / "none.csv"))


# A final report written line by line from the printers' formats: an interval report first
# (whose totals must not be taken), then the final block and the matrix lines.
def _total_section(processed, gain_line, saturated, loss_row_medium):
    return (
        "\n\n" + "-" * 80 + "\n"
        f"CELKOVA STATISTIKA 0.3s -> 4.2s (prvni pulz 0.1s)\n\n"
        "CAS s vypadky     3.9s    FREKVENCE s vypadky   4713.5s-1\n"
        "  bez vypadku     3.8s            bez vypadku   4716.2s-1\n\n"
        f"Nekompl.pulzy (vypadek)          4     Ulozene pulzy do CSV {processed - 4 - 3:10d}\n"
        f"Superponovane pulzy              3     Celkem pulzu         {processed:10d}\n\n"
        "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n"
        + "-" * 72 + "\n"
        " do 30us | 1e-005s  2e-005s  1e-005s  3e-005s |           2            1\n"
        + loss_row_medium +
        " nad 1ms | 2e-003s  2e-003s  0e+000s  2e-003s |           1           10\n"
        "\n"
        "branch fusing  |   minimum        mean         std       maximum |  count\n"
        + "-" * 73 + "\n"
        "  RAW data     |    9.8392     10.0003      0.0443       10.1768 |  2e+004\n"
        " after IIR     |    9.9973     10.0002      0.0010       10.0026 |  1e+004\n"
        "\n"
        "DELKA PULZU          min:   999     mean:   999     std:   0.0\n"
        "PRILIS KRATKY PULZ   na zacatku:        1   na konci:      289\n"
        f"VYPOCET ENERGIE      prilis vysoka hodnota integralu: {saturated:8d}  \n"
        "\n" + gain_line + "-" * 80 + "\n"
    )


def _statistics(gain_line):
    medium = "30us-1ms | 6e-004s  6e-004s  0e+000s  6e-004s |           1            5\n"
    interval = _total_section(111, gain_line, 0, medium)
    final = _total_section(18678, gain_line, 17, medium)
    return (
        "parameter listing\r\n" + interval + "\n" * 6 + final + "\n" * 6
        + "Bylo ulozeno 18671 impulsu do souboru run_Eamp.csv\r\n"
        + "Bylo ulozeno 18389 impulsu do souboru run_Eint.csv\r\n"
    )


@pytest.mark.parametrize(
    "gain_line, mode, ratio, discarded",
    [
        ("Prvni pomer zesileni zesilovace:  10.0008     Zahozeno pulzu:   1322\n", "calibrated", 10.0008, 1322),
        ("Pevne zadany pomer zesileni predzesilovace: 10.0000\n", "fixed", 10.0, 0),
        ("ZAHAZUJI PULZY (vypocet pomeru zesileni predzesilovace)...  300 / 1024\n", "calibrating", None, None),
    ],
)
def test_final_report_is_the_last_total_section(tmp_path, gain_line, mode, ratio, discarded):
    path = tmp_path / "run_statistics.txt"
    path.write_bytes(_statistics(gain_line).encode())
    r = load_final_report(str(path))
    assert r["pulses_processed"] == 18678
    assert r["pulses_saved"] == 18671
    assert r["incomplete_pulses"] == 4 and r["superposed_pulses"] == 3
    assert r["saturated_integrals"] == 17
    assert (r["start_s"], r["stop_s"], r["first_pulse_s"]) == (0.3, 4.2, 0.1)
    assert r["time_with_losses_s"] == 3.9 and r["rate_without_losses_per_s"] == 4716.2
    assert r["losses"]["do 30us"] == dict(min_s=1e-5, mean_s=2e-5, std_s=1e-5, max_s=3e-5, events=2, lost_pulses=1)
    assert r["loss_events"] == 4 and r["lost_pulses"] == 16
    assert r["gain_raw"]["mean"] == 10.0003 and r["gain_iir"]["max"] == 10.0026
    assert r["gain_iir"]["count"] == 10000
    assert (r["gain_mode"], r["gain_ratio"], r["discarded_pulses"]) == (mode, ratio, discarded)
    assert (r["pulse_length_min"], r["too_short_at_begin"], r["too_short_at_end"]) == (999, 1, 289)
    assert r["matrix_files"] == {"run_Eamp.csv": 18671, "run_Eint.csv": 18389}


@pytest.mark.parametrize(
    "content, message",
    [
        ("parameter listing only\r\n", "no final report"),
        ("\n\nCELKOVA STATISTIKA 0.3s -> 4.2s (prvni pulz 0.1s)\n\nCAS s vypadky", "truncated"),
        ("\n\nCELKOVA STATISTIKA 0.3s -> 4.2s (prvni pulz 0.1s)\n\n" + "-" * 80 + "\n", "lacks"),
    ],
)
def test_statistics_file_errors(tmp_path, content, message):
    path = tmp_path / "s.txt"
    path.write_text(content)
    with pytest.raises(FormatError, match=message):
        load_final_report(str(path))
