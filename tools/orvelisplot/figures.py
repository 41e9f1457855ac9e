"""The pictures of a run: the PSD map, energy spectra, the FOM fits per energy slice and the
one-page report. Figures are matplotlib `Figure` objects of their own (no pyplot state), so
they render with the Agg canvas whatever backend is configured.

Ranges are (lo, hi) pairs with lo <= value < hi, in ADC channels.
"""

import math
import os

import numpy as np
from matplotlib.colors import LogNorm
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle

from . import data
from .fom import gaussian

CMAP = "viridis"
EMPTY_COLOUR = "white"  # cells without counts
ENERGY_LABEL = "energy (ADC channels)"
PARAM_LABEL = "discrimination parameter (ADC channels)"

# The map figure is laid out in whole pixels so that every bin of the map is one pixel:
# margins around the image (left, right, bottom, top) and the colour bar's gap and width.
MAP_DPI = 100
MAP_MARGINS = (90, 150, 60, 50)
MAP_COLOURBAR = (15, 20)
MAP_FULL_ENERGY = (0, data.SIZE)
MAP_FULL_PARAM = (data.FIRST_PARAM, data.LAST_PARAM + 1)


def default_bin(lo, hi, pixels=1000):
    """The rebinning that makes a range about `pixels` bins long."""
    return max(1, round((hi - lo) / pixels))


def map_bins(energy, param, bins=None):
    """(energy bin, parameter bin) in channels: `bins` on both axes when it is a number, by
    default about 1000 bins along each axis."""
    if bins is None:
        return default_bin(*energy), default_bin(*param)
    if isinstance(bins, int):
        return bins, bins
    return tuple(bins)


def map_image(cells, energy=MAP_FULL_ENERGY, param=MAP_FULL_PARAM, bins=(1, 1)):
    """Counts of the cells in the ranges, summed into bins of bins[0] energy channels x
    bins[1] parameter channels: an int64 array [parameter bin, energy bin] (so that it is drawn
    with energy across), and the upper edges of the binned ranges. The pile-up column never
    enters."""
    (e0, e1), (p0, p1), (bx, by) = energy, param, bins
    sel = (cells.rows >= e0) & (cells.rows < e1) & (cells.columns >= p0) & (cells.columns < p1)
    sel &= cells.columns != data.PILEUP_COLUMN
    nx = -(-(e1 - e0) // bx)
    ny = -(-(p1 - p0) // by)
    x = (cells.rows[sel] - e0) // bx
    y = (cells.columns[sel] - p0) // by
    image = np.bincount(y * nx + x, weights=cells.counts[sel], minlength=nx * ny)
    return image.reshape(ny, nx).astype(np.int64), (e0 + nx * bx, p0 + ny * by)


def map_norm(image):
    """The logarithmic colour scale of a map: from 1 count to the largest bin."""
    vmax = float(image.max())
    return LogNorm(vmin=1.0, vmax=vmax if vmax > 1.0 else 10.0)


def draw_map(ax, cax, cells, name, energy=MAP_FULL_ENERGY, param=MAP_FULL_PARAM, bins=(1, 1)):
    """Draws the map into `ax` and its colour bar into `cax`; returns the binned image."""
    import matplotlib

    image, (e_end, p_end) = map_image(cells, energy, param, bins)
    cmap = matplotlib.colormaps[CMAP].copy()
    cmap.set_bad(EMPTY_COLOUR)
    shown = np.ma.masked_equal(image, 0)
    artist = ax.imshow(
        shown, origin="lower", aspect="auto", interpolation="nearest", cmap=cmap,
        norm=map_norm(image), extent=(energy[0], e_end, param[0], p_end),
    )
    ax.set_xlim(energy[0], e_end)
    ax.set_ylim(param[0], p_end)
    ax.set_xlabel(ENERGY_LABEL)
    ax.set_ylabel(PARAM_LABEL)
    ax.set_title(f"{os.path.basename(name)}: {cells.total()} counts", loc="left",
                 fontsize="medium")
    pileup = int(cells.counts[cells.columns == data.PILEUP_COLUMN].sum())
    ax.legend(
        [Rectangle((0, 0), 0, 0, visible=False)] * 2,
        [f"pile-up (column {data.PILEUP_COLUMN}, not shown): {pileup} counts",
         f"bins of {bins[0]} x {bins[1]} channels"],
        loc="lower right", bbox_to_anchor=(1.0, 1.0), frameon=False, handlelength=0,
        handletextpad=0, borderaxespad=0.2, fontsize="small",
    )
    bar = ax.figure.colorbar(artist, cax=cax)
    bar.set_label("counts per bin")
    return image


def map_figure(cells, name, energy=MAP_FULL_ENERGY, param=MAP_FULL_PARAM, bins=None):
    """The PSD map on a figure of its own, one pixel per bin (see `map_bins` for `bins`).
    Returns (figure, image)."""
    bins = map_bins(energy, param, bins)
    nx = -(-(energy[1] - energy[0]) // bins[0])
    ny = -(-(param[1] - param[0]) // bins[1])
    left, right, bottom, top = MAP_MARGINS
    width, height = nx + left + right, ny + bottom + top
    fig = Figure(figsize=(width / MAP_DPI, height / MAP_DPI), dpi=MAP_DPI)
    ax = fig.add_axes((left / width, bottom / height, nx / width, ny / height))
    gap, bar = MAP_COLOURBAR
    cax = fig.add_axes(((left + nx + gap) / width, bottom / height, bar / width, ny / height))
    image = draw_map(ax, cax, cells, name, energy, param, bins)
    return fig, image


def spectrum(cells, param=None, energy=(0, data.SIZE), bin_width=1):
    """The energy spectrum: (first channel of each bin, counts per bin), of all columns or of
    the columns param[0] <= column < param[1]."""
    sel = (cells.rows >= energy[0]) & (cells.rows < energy[1])
    if param is not None:
        sel &= (cells.columns >= param[0]) & (cells.columns < param[1])
    nbins = -(-(energy[1] - energy[0]) // bin_width)
    counts = np.bincount(
        (cells.rows[sel] - energy[0]) // bin_width, weights=cells.counts[sel], minlength=nbins
    )
    return energy[0] + bin_width * np.arange(nbins), counts.astype(np.int64)


def draw_spectra(ax, curves, bin_width, gate=None):
    """curves: (label, channels, counts) per line. Log y, a legend."""
    for label, channels, counts in curves:
        edges = np.append(channels, channels[-1] + bin_width)
        ax.stairs(counts, edges, label=f"{label} ({int(counts.sum())} counts)")
    ax.set_yscale("log")
    top = max((c.max() for _, _, c in curves), default=1)
    ax.set_ylim(0.5, max(top, 1) * 2)
    ax.set_xlabel(ENERGY_LABEL)
    unit = "channel" if bin_width == 1 else f"{bin_width} channels"
    ax.set_ylabel(f"counts per {unit}")
    if gate is not None:
        ax.set_title(f"parameter {gate[0]}..{gate[1] - 1}", loc="left", fontsize="medium")
    ax.legend(fontsize="small")
    ax.grid(True, which="major", alpha=0.3)


def spectrum_figure(curves, bin_width, gate=None):
    fig = Figure(figsize=(10, 6), dpi=100, layout="constrained")
    draw_spectra(fig.add_subplot(), curves, bin_width, gate)
    return fig


def draw_fit(ax, fit):
    """One slice: data, the fitted sum, its two Gaussians and lines at the peaks."""
    lo = fit.centres[0] - fit.bin_width / 2
    edges = np.append(fit.centres - fit.bin_width / 2, fit.centres[-1] + fit.bin_width / 2)
    ax.stairs(fit.histogram, edges, color="0.35", label="data")
    title = f"energy {fit.emin}..{fit.emax - 1}: {fit.counts} counts"
    if fit.ok:
        x = np.linspace(*fit.window, 600)
        ax.plot(x, fit.model(x), color="C3", label="fit")
        a1, m1, s1, a2, m2, s2 = fit.params
        for i, (a, m, s) in enumerate(((a1, m1, s1), (a2, m2, s2))):
            part = gaussian(x, a, m, s) * fit.bin_width
            ax.plot(x, part, color=f"C{i}", linestyle="--", linewidth=1)
            ax.axvline(m, color=f"C{i}", linewidth=0.8)
        ax.text(
            0.5, 0.95,
            f"FOM {fit.fom:.2f} ± {fit.fom_err:.2f}\n"
            f"μ1 {fit.mu1:.0f}, FWHM1 {fit.fwhm1:.0f}\nμ2 {fit.mu2:.0f}, FWHM2 {fit.fwhm2:.0f}",
            transform=ax.transAxes, ha="center", va="top", fontsize="small",
            bbox=dict(facecolor="white", alpha=0.8, edgecolor="none"),
        )
    else:
        ax.text(0.98, 0.95, f"no two separable peaks:\n{fit.reason}", transform=ax.transAxes,
                ha="right", va="top", fontsize="small")
    # The view: the fitted range, or without a fit the middle 98 % of the counts.
    if fit.ok:
        first, last = fit.window
    else:
        share = np.cumsum(fit.histogram) / max(fit.histogram.sum(), 1)
        first = fit.centres[np.searchsorted(share, 0.01)] - fit.bin_width
        last = fit.centres[min(np.searchsorted(share, 0.99), len(share) - 1)] + fit.bin_width
    ax.set_xlim(max(lo, first), last)
    ax.set_title(title, loc="left", fontsize="medium")
    ax.set_xlabel(PARAM_LABEL)
    ax.set_ylabel(f"counts per {fit.bin_width} channels")


def fom_figure(fits):
    n = len(fits)
    cols = math.ceil(math.sqrt(n))
    rows = math.ceil(n / cols)
    fig = Figure(figsize=(5.5 * cols, 4 * rows), dpi=100, layout="constrained")
    axes = fig.subplots(rows, cols, squeeze=False).ravel()
    for ax, fit in zip(axes, fits):
        draw_fit(ax, fit)
    for ax in axes[n:]:
        ax.set_visible(False)
    return fig


def draw_fom_trend(ax, fits):
    """FOM against energy slice, with the fit uncertainties."""
    good = [f for f in fits if f.ok]
    if good:
        centre = np.array([(f.emin + f.emax) / 2 for f in good])
        half = np.array([(f.emax - f.emin) / 2 for f in good])
        ax.errorbar(centre, [f.fom for f in good], xerr=half, yerr=[f.fom_err for f in good],
                    fmt="o", capsize=3)
    for f in fits:
        if not f.ok:
            ax.axvspan(f.emin, f.emax, color="0.9")
    ax.set_xlabel(ENERGY_LABEL)
    ax.set_ylabel("FOM")
    ax.set_ylim(bottom=0)
    ax.set_title("figure of merit per energy slice (grey: no two peaks)", loc="left",
                 fontsize="medium")
    ax.grid(True, alpha=0.3)


def key_figures(report, cells):
    """The lines of the key-figures panel."""
    lines = [
        f"pulses processed       {report['pulses_processed']}",
        f"saved into the matrix  {report['pulses_saved']}",
        f"incomplete (losses)    {report['incomplete_pulses']}",
        f"pile-up                {report['superposed_pulses']}",
        f"acquisition            {report['time_with_losses_s']:.1f} s, "
        f"{report['rate_with_losses_per_s']:.0f} /s",
        f"losses                 {report['loss_events']} data losses, "
        f"{report['lost_pulses']} pulses lost",
    ]
    mode = report["gain_mode"]
    if mode == "calibrated":
        lines.append(f"gain ratio             {report['gain_ratio']:.4f} calibrated "
                     f"({report['discarded_pulses']} pulses discarded)")
    elif mode == "fixed":
        lines.append(f"gain ratio             {report['gain_ratio']:.4f} fixed")
    else:
        lines.append("gain ratio             still calibrating at the end")
    saturated = int(cells.counts[cells.rows == 4050].sum())
    lines += [
        f"saturated amplitudes   {saturated} (row 4050)",
        f"saturated integrals    {report['saturated_integrals']}",
        f"too short              {report['too_short_at_begin']} at the start, "
        f"{report['too_short_at_end']} at the end",
    ]
    return lines


def fom_table(fits):
    """The table of the slices, one line per slice, as printed on standard output."""
    out = [f"{'emin':>5} {'emax':>5} {'counts':>7} {'fom':>6} {'fom_err':>7} "
           f"{'mu1':>7} {'fwhm1':>6} {'mu2':>7} {'fwhm2':>6}"]
    for f in fits:
        head = f"{f.emin:>5} {f.emax:>5} {f.counts:>7}"
        if f.ok:
            out.append(f"{head} {f.fom:>6.3f} {f.fom_err:>7.3f} {f.mu1:>7.1f} {f.fwhm1:>6.1f} "
                       f"{f.mu2:>7.1f} {f.fwhm2:>6.1f}")
        else:
            out.append(f"{head} no two separable peaks ({f.reason})")
    return out


def report_figure(prefix, amplitude, integral, report, fits, map_bin=8, spectrum_bin=8):
    """One page: the map, the spectra, the FOM per slice and the key figures of the run."""
    fig = Figure(figsize=(16.5, 11.7), dpi=100, layout="constrained")
    fig.suptitle(f"run {os.path.basename(prefix)}", fontsize="x-large")
    grid = fig.add_gridspec(2, 2)
    top_left = grid[0, 0].subgridspec(1, 2, width_ratios=(30, 1))
    ax_map = fig.add_subplot(top_left[0, 0])
    draw_map(ax_map, fig.add_subplot(top_left[0, 1]), amplitude, amplitude.path,
             bins=(map_bin, map_bin))
    ax_spec = fig.add_subplot(grid[0, 1])
    curves = [("amplitude", *spectrum(amplitude, bin_width=spectrum_bin))]
    if integral is not None:
        curves.append(("integral", *spectrum(integral, bin_width=spectrum_bin)))
    draw_spectra(ax_spec, curves, spectrum_bin)
    ax_spec.set_title("energy spectra", loc="left", fontsize="medium")
    draw_fom_trend(fig.add_subplot(grid[1, 0]), fits)
    ax_text = fig.add_subplot(grid[1, 1])
    ax_text.axis("off")
    ax_text.set_title("key figures (final report of the statistics file)", loc="left",
                      fontsize="medium")
    text = key_figures(report, amplitude) + [""] + fom_table(fits)
    ax_text.text(0.0, 1.0, "\n".join(text), family="monospace", va="top", fontsize="small",
                 transform=ax_text.transAxes)
    return fig
