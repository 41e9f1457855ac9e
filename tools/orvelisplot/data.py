"""Reading what a run of orvelis leaves behind: count matrix files and the statistics file.

A count matrix file is three header lines ("XRANGE=4095", "YRANGE=4095", "[DATA]") followed by
one "row   column   count" line per occupied cell; the row is the energy (ADC channels,
0..4095), the column the discrimination parameter (30..4005, 4065 for pile-up pulses, 0..4095
in the pile-up parameter matrix). Lines end in CR LF; LF alone is accepted too.

Everything here raises `FormatError` (a ValueError) with a message that names the file and,
where it helps, the line; nothing prints.
"""

import io
import re
import warnings

import numpy as np

SIZE = 4096  # rows and columns of every matrix
FIRST_PARAM = 30  # the lowest discrimination column; lower parameters are counted here
LAST_PARAM = 4005  # the highest; higher parameters are counted here
PILEUP_COLUMN = 4065  # pile-up pulses of the two energy matrices

_HEADER = (b"XRANGE=4095", b"YRANGE=4095", b"[DATA]")
_CELL_LINE = re.compile(rb"[ \t]*[0-9]+[ \t]+[0-9]+[ \t]+[0-9]+[ \t]*\r?")


class FormatError(ValueError):
    """A file that cannot be read as what it was given as."""


class Cells:
    """The occupied cells of a matrix file: three int64 arrays of the same length, in file
    order (row-major for files that orvelis wrote). `rows` are energies, `columns` parameters."""

    __slots__ = ("path", "rows", "columns", "counts")

    def __init__(self, path, rows, columns, counts):
        self.path = path
        self.rows = rows
        self.columns = columns
        self.counts = counts

    def total(self):
        return int(self.counts.sum())

    def __len__(self):
        return len(self.counts)

    def __repr__(self):
        return f"Cells({self.path!r}, {len(self)} cells, {self.total()} counts)"


def _read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise FormatError(f"{path}: cannot read: {e.strerror}") from None


def _first_bad_line(body, first_line_number):
    """Number and text of the first line of `body` that is not a cell line (the slow path,
    only taken after the fast parser has refused the data)."""
    for i, line in enumerate(body.split(b"\n")):
        if not _CELL_LINE.fullmatch(line):
            text = line.rstrip(b"\r").decode("ascii", "replace")
            return first_line_number + i, text[:60]
    return None, ""


def _read_matrix_file(path):
    """The header lines (at most three, as read) and the rest of the file."""
    try:
        with open(path, "rb") as f:
            header = [f.readline(64) for _ in _HEADER]
            return header, f.read()
    except OSError as e:
        raise FormatError(f"{path}: cannot read: {e.strerror}") from None


def load_cells(path):
    """Reads a count matrix file into `Cells`. A file with the header and no cell lines is a
    valid, empty matrix."""
    header, body = _read_matrix_file(path)
    if not header[0]:
        raise FormatError(f"{path}: empty file, not a count matrix file")
    for number, (line, expected) in enumerate(zip(header, _HEADER), start=1):
        if line.rstrip(b"\r\n") != expected:
            raise FormatError(
                f"{path}: not a count matrix file (line {number} should be "
                f"\"{expected.decode()}\")"
            )
        if not line.endswith(b"\n"):
            raise FormatError(f"{path}: truncated in the header")
    if not body:
        empty = np.zeros(0, dtype=np.int64)
        return Cells(path, empty, empty.copy(), empty.copy())
    if not body.endswith(b"\n"):
        lines = body.count(b"\n") + 4
        raise FormatError(f"{path}: truncated: line {lines} has no line end")
    table = None
    if b"#" not in body:  # numpy's reader would skip "#" as a comment; it is no cell line
        try:
            # numpy's C reader checks that every line holds exactly three integers.
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                table = np.loadtxt(io.BytesIO(body), dtype=np.int64, ndmin=2)
        except (ValueError, UserWarning, DeprecationWarning):
            table = None
    if table is None or table.shape[1] != 3:
        number, text = _first_bad_line(body, 4)
        if number is None:
            raise FormatError(f"{path}: not a list of \"row column count\" lines")
        raise FormatError(f"{path}: line {number}: not a \"row column count\" line: {text!r}")
    rows, columns, counts = table.T.copy()
    for name, values in (("row", rows), ("column", columns)):
        bad = np.flatnonzero((values < 0) | (values >= SIZE))
        if bad.size:
            raise FormatError(
                f"{path}: line {bad[0] + 4}: {name} {values[bad[0]]} is outside 0..{SIZE - 1}"
            )
    bad = np.flatnonzero(counts < 0)
    if bad.size:
        raise FormatError(f"{path}: line {bad[0] + 4}: negative count {counts[bad[0]]}")
    return Cells(path, rows, columns, counts)


def load_matrix(path, sparse=False):
    """Reads a count matrix file into a 4096 x 4096 int64 array indexed [energy, parameter],
    or, with sparse=True, into a scipy.sparse CSR matrix of the same shape. Cells that a file
    lists twice are added."""
    cells = path if isinstance(path, Cells) else load_cells(path)
    if sparse:
        from scipy import sparse as sp

        return sp.csr_matrix(
            (cells.counts, (cells.rows, cells.columns)), shape=(SIZE, SIZE), dtype=np.int64
        )
    matrix = np.zeros((SIZE, SIZE), dtype=np.int64)
    flat = cells.rows * SIZE + cells.columns
    if flat.size < 2 or np.all(flat[1:] > flat[:-1]):
        matrix.reshape(-1)[flat] = cells.counts  # every cell once, as orvelis writes them
    else:
        np.add.at(matrix.reshape(-1), flat, cells.counts)
    return matrix


# --- the statistics file -------------------------------------------------------------------

_NUMBER = r"([-+0-9.eEinfa]+)"

_FINAL_FIELDS = (
    # (pattern, keys, converter); each pattern must occur in the final report.
    (
        r"CELKOVA STATISTIKA " + _NUMBER + r"s -> " + _NUMBER + r"s \(prvni pulz " + _NUMBER
        + r"s\)",
        ("start_s", "stop_s", "first_pulse_s"),
        float,
    ),
    (
        r"CAS s vypadky +" + _NUMBER + r"s +FREKVENCE s vypadky +" + _NUMBER + r"s-1",
        ("time_with_losses_s", "rate_with_losses_per_s"),
        float,
    ),
    (
        r"\n  bez vypadku +" + _NUMBER + r"s +bez vypadku +" + _NUMBER + r"s-1",
        ("time_without_losses_s", "rate_without_losses_per_s"),
        float,
    ),
    (
        r"Nekompl\.pulzy \(vypadek\) +(\d+) +Ulozene pulzy do CSV +(\d+)",
        ("incomplete_pulses", "pulses_saved"),
        int,
    ),
    (
        r"Superponovane pulzy +(\d+) +Celkem pulzu +(\d+)",
        ("superposed_pulses", "pulses_processed"),
        int,
    ),
    (
        r"DELKA PULZU +min: *(-?\d+) +mean: *" + _NUMBER + r" +std: *" + _NUMBER,
        ("pulse_length_min", "pulse_length_mean", "pulse_length_std"),
        float,
    ),
    (
        r"PRILIS KRATKY PULZ +na zacatku: *(\d+) +na konci: *(\d+)",
        ("too_short_at_begin", "too_short_at_end"),
        int,
    ),
    (
        r"VYPOCET ENERGIE +prilis vysoka hodnota integralu: *(\d+)",
        ("saturated_integrals",),
        int,
    ),
)

_LOSS_ROW = re.compile(
    r"^ *(do 30us|30us-1ms|nad 1ms) \| *" + r"s +".join([_NUMBER] * 4) + r"s \| +(\d+) +(\d+)$",
    re.M,
)
_GAIN_ROW = re.compile(
    r"^ *(RAW data|after IIR) +\| +" + " +".join([_NUMBER] * 4) + r" \| +" + _NUMBER + "$", re.M
)
_GAIN_CALIBRATED = re.compile(
    r"Prvni pomer zesileni zesilovace: +" + _NUMBER + r" +Zahozeno pulzu: *(\d+)"
)
_GAIN_FIXED = re.compile(r"Pevne zadany pomer zesileni predzesilovace: *" + _NUMBER)
_GAIN_CALIBRATING = re.compile(
    r"ZAHAZUJI PULZY \(vypocet pomeru zesileni predzesilovace\)\.\.\. +(\d+) / (\d+)"
)
_SAVED_MATRIX = re.compile(r"^Bylo ulozeno (\d+) impulsu do souboru (.*?)\r?$", re.M)
_RULE = "-" * 80 + "\n"


def load_final_report(path):
    """Reads the final report of a statistics file (its last run-total section) into a dict:

    start_s, stop_s, first_pulse_s, time_with_losses_s, rate_with_losses_per_s,
    time_without_losses_s, rate_without_losses_per_s (seconds, pulses per second);
    incomplete_pulses, pulses_saved, superposed_pulses, pulses_processed;
    losses: {"do 30us" | "30us-1ms" | "nad 1ms": {min_s, mean_s, std_s, max_s, events,
    lost_pulses}}, loss_events and lost_pulses (summed over the three classes);
    gain_raw, gain_iir: {min, mean, std, max, count} of the gain ratio, or None without data;
    gain_mode ("calibrated", "fixed" or "calibrating"), gain_ratio (None while calibrating),
    discarded_pulses (calibrated only); pulse_length_min, pulse_length_mean, pulse_length_std;
    too_short_at_begin, too_short_at_end, saturated_integrals;
    matrix_files: {file name: pulses saved} from the lines after the report.
    """
    raw = _read_bytes(path)
    text = raw.decode("latin-1")
    start = text.rfind("CELKOVA STATISTIKA ")
    if start < 0:
        raise FormatError(
            f"{path}: no final report (not a statistics file, or the run did not end)"
        )
    end = text.find(_RULE, start)
    if end < 0:
        raise FormatError(f"{path}: truncated in the final report")
    section = text[start:end]
    report = {}
    for pattern, keys, convert in _FINAL_FIELDS:
        m = re.search(pattern, section)
        if m is None:
            raise FormatError(f"{path}: the final report lacks its line matching {pattern!r}")
        for key, value in zip(keys, m.groups()):
            report[key] = convert(value)
    report["pulse_length_min"] = int(report["pulse_length_min"])
    report["losses"] = {}
    for m in _LOSS_ROW.finditer(section):
        label, *durations, events, lost = m.groups()
        row = dict(zip(("min_s", "mean_s", "std_s", "max_s"), map(float, durations)))
        row.update(events=int(events), lost_pulses=int(lost))
        report["losses"][label] = row
    if len(report["losses"]) != 3:
        raise FormatError(f"{path}: the final report lacks its three loss rows")
    report["loss_events"] = sum(r["events"] for r in report["losses"].values())
    report["lost_pulses"] = sum(r["lost_pulses"] for r in report["losses"].values())
    report["gain_raw"] = report["gain_iir"] = None
    for m in _GAIN_ROW.finditer(section):
        label, *values = m.groups()
        item = dict(zip(("min", "mean", "std", "max", "count"), map(float, values)))
        report["gain_raw" if label == "RAW data" else "gain_iir"] = item
    if m := _GAIN_CALIBRATED.search(section):
        report.update(gain_mode="calibrated", gain_ratio=float(m[1]), discarded_pulses=int(m[2]))
    elif m := _GAIN_FIXED.search(section):
        report.update(gain_mode="fixed", gain_ratio=float(m[1]), discarded_pulses=0)
    elif m := _GAIN_CALIBRATING.search(section):
        report.update(gain_mode="calibrating", gain_ratio=None, discarded_pulses=None)
    else:
        raise FormatError(f"{path}: the final report lacks its gain ratio line")
    report["matrix_files"] = {m[2]: int(m[1]) for m in _SAVED_MATRIX.finditer(text, end)}
    return report
