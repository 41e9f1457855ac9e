"""The orvelis-plot command: subcommands map, spectrum, fom and report.

Bad input (a file that is not a count matrix or a statistics file, a truncated or empty one,
an energy slice without counts, a range outside 0..4095, a bad option, an output that cannot be
written) ends the command with one message on standard error and exit status 2; anything else
that goes wrong with one message and exit status 3, never a traceback. File names may hold any
bytes: they are written back as they came.
"""

import argparse
import io
import os
import sys

from . import data

PROG = "orvelis-plot"
DEFAULT_SLICES = "100:200,200:400,400:800,800:1600"

# Exit statuses.
EXIT_OK = 0
EXIT_NO_FIT = 1  # fom: no slice has two separable peaks
EXIT_BAD_INPUT = 2
EXIT_FAILED = 3  # anything else, with one message
EXIT_INTERRUPTED = 130

# File names as the system gave them (undecodable bytes kept as surrogates) are written back as
# the same bytes.
TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "surrogateescape"


class UsageError(Exception):
    """Bad arguments or input; the message is printed as it is."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{self.prog}: {message} (see {self.prog} --help)")


def _range(text, what="range"):
    """MIN:MAX of channels, MIN <= value < MAX, within 0..4095."""
    parts = text.split(":")
    try:
        lo, hi = (int(p) for p in parts)
    except ValueError:
        raise UsageError(f"{what} '{text}': expected MIN:MAX, two whole numbers") from None
    if lo < 0 or hi > data.SIZE or lo > data.SIZE - 1:
        raise UsageError(
            f"{what} '{text}' is outside 0..{data.SIZE - 1} "
            f"(MIN:MAX takes MIN <= channel < MAX, so MAX is at most {data.SIZE})"
        )
    if lo >= hi:
        raise UsageError(f"{what} '{text}' is empty: MIN must be below MAX")
    return lo, hi


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1 or value > data.SIZE:
        raise argparse.ArgumentTypeError(
            f"expected a whole number from 1 to {data.SIZE}, not '{text}'"
        )
    return value


def _load(path):
    cells = data.load_cells(path)
    if cells.total() == 0:
        raise UsageError(f"{path}: the matrix holds no counts")
    return cells


def _save(fig, path):
    """Writes the picture to exactly the name given: its extension chooses the format, and a
    name without one gets a PNG (matplotlib alone would write NAME.png beside it). The picture
    is made in memory and its bytes written, so that a FIFO or a device, where no writer can
    seek, gets it as a file does."""
    extension = os.path.splitext(os.path.basename(str(path)))[1]
    picture_format = extension[1:].lower() if len(extension) > 1 else "png"
    picture = io.BytesIO()
    try:
        fig.savefig(picture, format=picture_format)
    except ValueError as e:
        raise UsageError(f"cannot write {path}: {e}") from None
    try:
        with open(path, "wb") as f:
            f.write(picture.getbuffer())
    except OSError as e:
        raise UsageError(f"cannot write {path}: {e.strerror or e}") from None


def fit_slices(cells, slices, bin_width):
    """The fits of the slices; a slice without counts is bad input."""
    from . import fom

    fits = []
    for lo, hi in slices:
        fit = fom.fit_slice(cells, lo, hi, bin_width)
        if fit.counts == 0:
            raise UsageError(
                f"{cells.path}: energy slice {lo}:{hi} holds no counts in the parameter "
                f"columns {fom.FIT_FIRST_COLUMN}..{fom.FIT_LAST_COLUMN}"
            )
        fits.append(fit)
    return fits


def parse_slices(text):
    """The ranges of "A:B,C:D,...", as (MIN, MAX) pairs."""
    return [_range(part, "slice") for part in text.split(",")]


def _write_fom_csv(path, fits):
    fields = ("fom", "fom_err", "mu1", "fwhm1", "mu2", "fwhm2")
    extra = ("mu1_err", "fwhm1_err", "mu2_err", "fwhm2_err", "area1", "area2")
    lines = [",".join(("emin", "emax") + fields + extra + ("counts", "status"))]
    for f in fits:
        values = [f"{getattr(f, k):.6g}" if f.ok else "" for k in fields + extra]
        status = "ok" if f.ok else f"no two separable peaks: {f.reason}"
        lines.append(",".join([str(f.emin), str(f.emax)] + values + [str(f.counts), status]))
    _write_text(path, "\n".join(lines) + "\n")


def _write_text(path, text):
    data_bytes = text.encode(TEXT_ENCODING, TEXT_ERRORS)
    if path == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(data_bytes)
        sys.stdout.buffer.flush()
        return
    try:
        with open(path, "wb") as f:
            f.write(data_bytes)
    except OSError as e:
        raise UsageError(f"cannot write {path}: {e.strerror}") from None


# --- subcommands ---------------------------------------------------------------------------


def cmd_map(args):
    from . import figures

    energy = _range(args.energy, "--energy") if args.energy else figures.MAP_FULL_ENERGY
    param = _range(args.param, "--param") if args.param else figures.MAP_FULL_PARAM
    cells = _load(args.matrix)
    fig, image = figures.map_figure(cells, args.matrix, energy, param, args.bin)
    if not image.any():
        raise UsageError(f"{args.matrix}: no counts in the ranges of the map")
    _save(fig, args.output)


def cmd_spectrum(args):
    from . import figures

    if args.output is None and args.csv is None:
        raise UsageError(f"{PROG} spectrum: give -o FILE, --csv FILE or both")
    gate = _range(args.param, "--param") if args.param else None
    energy = _range(args.energy, "--energy") if args.energy else (0, data.SIZE)
    curves = []
    for path in args.matrices:
        channels, counts = figures.spectrum(_load(path), gate, energy, args.bin)
        curves.append((os.path.basename(path), channels, counts))
    if all(not c.any() for _, _, c in curves):
        raise UsageError(f"{PROG} spectrum: no counts within the gate and range")
    if args.csv is not None:
        names = ["counts"] if len(curves) == 1 else [label for label, _, _ in curves]
        rows = ["channel," + ",".join(names)]
        for i, channel in enumerate(curves[0][1]):
            rows.append(f"{channel}," + ",".join(str(c[i]) for _, _, c in curves))
        _write_text(args.csv, "\n".join(rows) + "\n")
    if args.output is not None:
        _save(figures.spectrum_figure(curves, args.bin, gate), args.output)


def cmd_fom(args):
    from . import figures

    slices = parse_slices(args.slices)
    cells = _load(args.matrix)
    fits = fit_slices(cells, slices, args.bin)
    print("\n".join(figures.fom_table(fits)))
    if args.csv is not None:
        _write_fom_csv(args.csv, fits)
    if args.output is not None:
        _save(figures.fom_figure(fits), args.output)
    return EXIT_OK if any(f.ok for f in fits) else EXIT_NO_FIT


def cmd_report(args):
    from . import figures

    prefix = args.prefix
    amplitude = _load(prefix + "_Eamp.csv")
    integral = None
    if os.path.exists(prefix + "_Eint.csv"):
        integral = data.load_cells(prefix + "_Eint.csv")
    report = data.load_final_report(prefix + "_statistics.txt")
    fits = fit_slices(amplitude, parse_slices(args.slices), args.bin)
    fig = figures.report_figure(prefix, amplitude, integral, report, fits)
    _save(fig, args.output)


def build_parser():
    parser = _Parser(
        prog=PROG,
        description="Pictures of an orvelis run: the PSD map, energy spectra, the figure of "
        "merit per energy slice, and a one-page report. Ranges are MIN:MAX in ADC channels "
        "with MIN <= channel < MAX (0:4096 is the whole axis). Exit status 2 on bad input.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    p = sub.add_parser(
        "map", help="energy against discrimination parameter, log colour",
        description="The PSD map of a count matrix file: energy on x, discrimination parameter "
        "(columns 30..4005) on y, logarithmic colour, one pixel per bin. The pile-up column "
        "4065 is left out; its total is given in the legend.",
    )
    p.add_argument("matrix", help="count matrix file, e.g. RUN_Eamp.csv")
    p.add_argument("-o", "--output", required=True, help="picture to write (.png, .pdf, .svg)")
    p.add_argument("--bin", type=_positive, help="channels per bin on both axes, summed "
                   "(default: about 1000 bins along each axis)")
    p.add_argument("--energy", metavar="MIN:MAX", help="energy range (default 0:4096)")
    p.add_argument("--param", metavar="MIN:MAX", help="parameter range (default 30:4006)")
    p.set_defaults(run=cmd_map)

    p = sub.add_parser(
        "spectrum", help="energy spectra, log y, several files overlaid",
        description="Energy spectra of count matrix files (all columns, pile-up included, "
        "unless --param gates them), log y, overlaid with a legend.",
    )
    p.add_argument("matrices", nargs="+", metavar="matrix", help="count matrix files")
    p.add_argument("-o", "--output", help="picture to write (.png, .pdf, .svg)")
    p.add_argument("--param", metavar="MIN:MAX", help="count only parameter columns MIN..MAX-1")
    p.add_argument("--energy", metavar="MIN:MAX", help="energy range (default 0:4096)")
    p.add_argument("--bin", type=_positive, default=1, help="channels per bin (default 1)")
    p.add_argument("--csv", metavar="FILE", help="write the table 'channel,counts' (one "
                   "counts column per file, named after it when there are several; '-' for "
                   "standard output); the channel is the first of its bin")
    p.set_defaults(run=cmd_spectrum)

    p = sub.add_parser(
        "fom", help="two-Gaussian fits and FOM per energy slice",
        description="For each energy slice the parameter projection (columns 31..4004), two "
        "Gaussians fitted, FOM = |mu2 - mu1| / (FWHM1 + FWHM2) with FWHM = 2.3548 sigma and "
        "its fit uncertainty. Prints a table; a slice without two separable peaks says so. "
        "Exit status 1 when no slice has two peaks.",
    )
    p.add_argument("matrix", help="count matrix file, e.g. RUN_Eamp.csv")
    p.add_argument("--slices", default=DEFAULT_SLICES, metavar="A:B,C:D,...",
                   help=f"energy slices, MIN <= energy < MAX (default {DEFAULT_SLICES})")
    p.add_argument("--bin", type=_positive, default=16,
                   help="parameter channels per bin (default 16)")
    p.add_argument("-o", "--output", help="picture with a panel per slice (.png, .pdf, .svg)")
    p.add_argument("--csv", metavar="FILE", help="write the table as CSV, first columns "
                   "emin,emax,fom,fom_err,mu1,fwhm1,mu2,fwhm2 ('-' for standard output)")
    p.set_defaults(run=cmd_fom)

    p = sub.add_parser(
        "report", help="one page: map, spectra, FOM per slice, key figures",
        description="One page for the run with output prefix RUN_PREFIX: the map of "
        "RUN_PREFIX_Eamp.csv, the spectra of it and of RUN_PREFIX_Eint.csv, the FOM per energy "
        "slice, and key figures from the final report of RUN_PREFIX_statistics.txt.",
    )
    p.add_argument("prefix", metavar="RUN_PREFIX", help="the -o name of the orvelis run")
    p.add_argument("-o", "--output", required=True, help="page to write (.png or .pdf)")
    p.add_argument("--slices", default=DEFAULT_SLICES, metavar="A:B,C:D,...",
                   help=f"energy slices of the FOM (default {DEFAULT_SLICES})")
    p.add_argument("--bin", type=_positive, default=16,
                   help="parameter channels per bin of the fits (default 16)")
    p.set_defaults(run=cmd_report)
    return parser


def _say(text):
    """One line on standard error, whatever the text holds: line breaks become blanks, other
    control characters \\xNN (as orvelis shows them), undecodable bytes \\udcNN."""
    line = (text if text.startswith(PROG) else f"{PROG}: {text}").replace("\n", " ")
    line = "".join(
        f"\\x{ord(c):02X}" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in line
    ) + "\n"
    sys.stderr.flush()
    sys.stderr.buffer.write(line.encode(TEXT_ENCODING, "backslashreplace"))
    sys.stderr.buffer.flush()


def main(argv=None):
    try:
        args = build_parser().parse_args(argv)
        return args.run(args) or EXIT_OK
    except (UsageError, data.FormatError) as e:
        _say(str(e))
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except Exception as e:  # noqa: BLE001 - one message instead of a traceback
        _say(f"{type(e).__name__}: {e}")
        return EXIT_FAILED
