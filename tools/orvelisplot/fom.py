"""Figure of merit of the gamma/neutron separation in energy slices of a count matrix.

For a slice of energy rows the discrimination parameter is projected (columns 31..4004: the
edge columns 30 and 4005 also hold every parameter beyond the axis, so they are no parameter
value and stay out), rebinned, and two Gaussians are fitted to it. The fit is a Poisson
maximum-likelihood fit of the bin contents (least squares weighted by the model, repeated until
the weights settle), with the Gaussians integrated over each bin, so wide bins bias nothing.

    FOM = |mu2 - mu1| / (FWHM1 + FWHM2),   FWHM = 2 sqrt(2 ln 2) sigma = 2.3548 sigma

with its uncertainty propagated from the fit's covariance. Parameter values are in ADC
channels of the parameter axis; a column c holds the values c <= p < c + 1.
"""

import math
import warnings

import numpy as np
from scipy.ndimage import gaussian_filter1d
from scipy.optimize import OptimizeWarning, curve_fit
from scipy.signal import find_peaks, peak_widths
from scipy.special import ndtr

from . import data

FWHM_PER_SIGMA = math.sqrt(8.0 * math.log(2.0))
FIT_FIRST_COLUMN = data.FIRST_PARAM + 1
FIT_LAST_COLUMN = data.LAST_PARAM - 1


class SliceFit:
    """What one slice gave. `ok` is False when the slice has no two separable peaks; `reason`
    then says why, and the fitted values are NaN."""

    def __init__(self, emin, emax, counts, centres, histogram, bin_width):
        self.emin, self.emax = emin, emax
        self.counts = counts  # counts of the slice in the fitted columns
        self.centres = centres  # bin centres, parameter channels
        self.histogram = histogram  # counts per bin
        self.bin_width = bin_width
        self.ok = False
        self.reason = ""
        nan = float("nan")
        self.fom = self.fom_err = nan
        self.mu1 = self.mu1_err = self.fwhm1 = self.fwhm1_err = self.area1 = nan
        self.mu2 = self.mu2_err = self.fwhm2 = self.fwhm2_err = self.area2 = nan
        self.window = (nan, nan)  # parameter range of the fit
        self.params = None  # fitted (area1, mu1, sigma1, area2, mu2, sigma2)

    def model(self, x):
        """The fitted sum of the two Gaussians as counts per bin at parameter values x."""
        return _density(np.asarray(x, dtype=float), self.params) * self.bin_width


def project(cells, emin, emax, pmin=FIT_FIRST_COLUMN, pmax=FIT_LAST_COLUMN + 1):
    """Counts per parameter column (index = column, 4096 long) of rows emin <= row < emax,
    columns pmin <= column < pmax."""
    sel = (cells.rows >= emin) & (cells.rows < emax)
    sel &= (cells.columns >= pmin) & (cells.columns < pmax)
    return np.bincount(cells.columns[sel], weights=cells.counts[sel], minlength=data.SIZE)


def rebin(projection, first, last, width):
    """Sums columns first..last (inclusive) in bins of `width`; returns (left edges, counts).
    A last bin that would reach past `last` is shortened."""
    columns = projection[first : last + 1]
    nbins = -(-len(columns) // width)
    padded = np.zeros(nbins * width)
    padded[: len(columns)] = columns
    edges = first + width * np.arange(nbins + 1, dtype=float)
    edges[-1] = min(edges[-1], last + 1)
    return edges, padded.reshape(nbins, width).sum(axis=1)


def gaussian(x, area, mu, sigma):
    """A Gaussian of the given area, as a density in x."""
    sigma = abs(sigma)
    return area / (sigma * math.sqrt(2 * math.pi)) * np.exp(-0.5 * ((x - mu) / sigma) ** 2)


def _binned(edges, area1, mu1, sigma1, area2, mu2, sigma2):
    """Counts per bin of the two Gaussians: each integrated over the bins' edges."""
    lo, hi = edges[:-1], edges[1:]
    s1, s2 = abs(sigma1), abs(sigma2)
    return area1 * (ndtr((hi - mu1) / s1) - ndtr((lo - mu1) / s1)) + area2 * (
        ndtr((hi - mu2) / s2) - ndtr((lo - mu2) / s2)
    )


def _density(x, p):
    return gaussian(x, *p[:3]) + gaussian(x, *p[3:])


def _two_peaks(histogram):
    """Indices and half-maximum widths (bins) of the two most prominent peaks of the lightly
    smoothed histogram, or a reason why there are not two."""
    smooth = gaussian_filter1d(histogram.astype(float), 1.0, mode="constant")
    peaks, props = find_peaks(smooth, prominence=0.0)
    if len(peaks) < 2:
        return None, "one peak only"
    order = np.argsort(props["prominences"])[::-1][:2]
    best = np.sort(peaks[order])
    prominence = np.sort(props["prominences"])[::-1][:2]
    # A dip of a few counts is a fluctuation, not a second population.
    if prominence[1] < max(5.0, 2.0 * math.sqrt(smooth[peaks[order[1]]])):
        return None, "no second peak above the fluctuations"
    widths = peak_widths(smooth, best, rel_height=0.5)[0]
    return (best, np.maximum(widths, 1.0)), ""


def fit_slice(cells, emin, emax, bin_width=16):
    """Fits two Gaussians to the parameter projection of rows emin <= row < emax."""
    projection = project(cells, emin, emax)
    edges, histogram = rebin(projection, FIT_FIRST_COLUMN, FIT_LAST_COLUMN, bin_width)
    centres = 0.5 * (edges[:-1] + edges[1:])
    fit = SliceFit(emin, emax, int(histogram.sum()), centres, histogram, bin_width)
    found, why = _two_peaks(histogram)
    if found is None:
        fit.reason = why
        return fit
    (i1, i2), widths = found
    guess = []
    for i, w in zip((i1, i2), widths):
        sigma = max(w * bin_width / FWHM_PER_SIGMA, bin_width / 2.0)
        area = max(histogram[i], 1.0) * sigma * math.sqrt(2 * math.pi) / bin_width
        guess += [area, centres[i], sigma]
    lo = max(edges[0], guess[1] - 4 * guess[2])
    hi = min(edges[-1], guess[4] + 4 * guess[5])
    inside = np.flatnonzero((edges[1:] > lo) & (edges[:-1] < hi))
    if len(inside) < 7:
        fit.reason = "too few bins for a fit"
        return fit
    sub_edges = edges[inside[0] : inside[-1] + 2]
    y = histogram[inside]
    model = lambda _x, *p: _binned(sub_edges, *p)
    params = np.array(guess)
    weights = np.sqrt(np.maximum(y, 1.0))
    try:
        # A covariance that cannot be estimated comes back infinite and is refused below.
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", OptimizeWarning)
            for _ in range(4):
                params, cov = curve_fit(
                    model, inside, y, p0=params, sigma=weights, absolute_sigma=True,
                    maxfev=20000,
                )
                weights = np.sqrt(np.maximum(model(None, *params), 0.5))
    except (RuntimeError, ValueError) as e:
        fit.reason = f"the fit did not converge ({e.__class__.__name__})"
        return fit
    # The model takes |sigma|: a negative one is the same fit, its covariances mirrored.
    signs = np.ones(6)
    signs[[2, 5]] = np.where(params[[2, 5]] < 0, -1.0, 1.0)
    cov = cov * np.outer(signs, signs)
    params = params * signs
    if params[4] < params[1]:
        params = np.concatenate([params[3:], params[:3]])
        cov = cov[np.ix_([3, 4, 5, 0, 1, 2], [3, 4, 5, 0, 1, 2])]
    a1, m1, s1, a2, m2, s2 = params
    if not np.all(np.isfinite(cov)) or min(a1, a2) <= 0 or not (edges[0] <= m1 < m2 <= edges[-1]):
        fit.reason = "the fit found no two peaks"
        return fit
    errors = np.sqrt(np.diag(cov))
    width = FWHM_PER_SIGMA * (s1 + s2)
    distance = m2 - m1
    fom = distance / width
    # d FOM / d (mu1, sigma1, mu2, sigma2), through the covariance of those four.
    d_sigma = -fom * FWHM_PER_SIGMA / width
    grad = np.array([-1.0 / width, d_sigma, 1.0 / width, d_sigma])
    sub = cov[np.ix_([1, 2, 4, 5], [1, 2, 4, 5])]
    fit.ok = True
    fit.params = params
    fit.window = (float(sub_edges[0]), float(sub_edges[-1]))
    fit.fom = float(fom)
    fit.fom_err = float(math.sqrt(max(grad @ sub @ grad, 0.0)))
    fit.area1, fit.mu1, fit.mu1_err = float(a1), float(m1), float(errors[1])
    fit.fwhm1, fit.fwhm1_err = float(FWHM_PER_SIGMA * s1), float(FWHM_PER_SIGMA * errors[2])
    fit.area2, fit.mu2, fit.mu2_err = float(a2), float(m2), float(errors[4])
    fit.fwhm2, fit.fwhm2_err = float(FWHM_PER_SIGMA * s2), float(FWHM_PER_SIGMA * errors[5])
    return fit
