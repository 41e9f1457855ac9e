"""Two-Gaussian fits and the figure of merit per energy slice."""

import csv
import io
import math

import numpy as np
import pytest

from conftest import write_matrix
from orvelisplot import load_cells
from orvelisplot.fom import fit_slice

# Two bands per slice, parameter values drawn from Gaussians of known means and widths (a
# column c holds the values c <= p < c + 1), energies uniform over the slice's rows.
SLICES = [
    # rows, (mean, sigma, pulses) of the gamma band, the same of the neutron band
    ((400, 800), (500.0, 60.0, 200000), (1300.0, 50.0, 100000)),
    ((1000, 2000), (450.0, 30.0, 50000), (1250.0, 25.0, 80000)),
]


def true_fom(g, n):
    return abs(n[0] - g[0]) / (math.sqrt(8 * math.log(2)) * (g[1] + n[1]))


def add_band(cells, rng, rows, mean, sigma, pulses):
    energy = rng.integers(rows[0], rows[1], pulses)
    param = np.floor(rng.normal(mean, sigma, pulses)).astype(int)
    for key in zip(energy.tolist(), param.tolist()):
        cells[key] = cells.get(key, 0) + 1


@pytest.fixture(scope="module")
def two_band_matrix(tmp_path_factory):
    rng = np.random.default_rng(7)
    cells = {}
    for rows, gamma, neutron in SLICES:
        add_band(cells, rng, rows, *gamma)
        add_band(cells, rng, rows, *neutron)
    # Counts that belong to no slice band: pile-up pulses in the slice's rows, a spot in rows
    # outside every slice, and the edge columns that hold everything beyond the axis.
    cells[(600, 4065)] = 90000
    cells[(2500, 900)] = 50000
    cells[(500, 30)] = 40000
    cells[(500, 4005)] = 40000
    return write_matrix(tmp_path_factory.mktemp("fom") / "two_bands.csv", cells)


@pytest.mark.parametrize("bin_width", [1, 16, 64])
@pytest.mark.parametrize("index", range(len(SLICES)))
def test_fom_of_two_gaussian_bands(two_band_matrix, index, bin_width):
    rows, gamma, neutron = SLICES[index]
    fit = fit_slice(load_cells(two_band_matrix), *rows, bin_width=bin_width)
    assert fit.ok, fit.reason
    expected = true_fom(gamma, neutron)
    assert fit.fom == pytest.approx(expected, rel=0.02)
    assert fit.mu1 == pytest.approx(gamma[0], abs=1.0)
    assert fit.mu2 == pytest.approx(neutron[0], abs=1.0)
    fwhm = math.sqrt(8 * math.log(2))
    assert fit.fwhm1 == pytest.approx(fwhm * gamma[1], rel=0.02)
    assert fit.fwhm2 == pytest.approx(fwhm * neutron[1], rel=0.02)
    # Hundreds of thousands of pulses: the fit's uncertainty is small but not zero, and the
    # true value lies within a few of it.
    assert 0 < fit.fom_err < 0.01 * expected
    assert abs(fit.fom - expected) < 5 * fit.fom_err + 0.002 * expected


def test_fom_command_table_and_csv(two_band_matrix, plot, tmp_path):
    out = tmp_path / "fom.csv"
    png = tmp_path / "fom.png"
    slices = ",".join(f"{r[0]}:{r[1]}" for r, _, _ in SLICES)
    status, stdout, stderr = plot("fom", two_band_matrix, "--slices", slices, "--csv", out, "-o", png)
    assert status == 0, stderr
    assert stderr == ""
    rows = list(csv.DictReader(io.StringIO(out.read_text())))
    header = out.read_text().splitlines()[0].split(",")
    assert header[:8] == ["emin", "emax", "fom", "fom_err", "mu1", "fwhm1", "mu2", "fwhm2"]
    assert len(rows) == len(SLICES)
    for row, (r, gamma, neutron) in zip(rows, SLICES):
        assert (int(row["emin"]), int(row["emax"])) == r
        assert float(row["fom"]) == pytest.approx(true_fom(gamma, neutron), rel=0.02)
        assert float(row["mu1"]) == pytest.approx(gamma[0], abs=1.0)
        # Every pulse of the two bands, none of the counts that belong to no band.
        assert int(row["counts"]) == gamma[2] + neutron[2]
    lines = stdout.splitlines()
    assert lines[0].split()[:4] == ["emin", "emax", "counts", "fom"]
    assert lines[1].split()[:2] == ["400", "800"]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_slice_without_two_peaks_says_so_and_continues(tmp_path, plot):
    # Rows 100..199: one band only; rows 700..799: two.
    cells = {}
    rng = np.random.default_rng(3)
    add_band(cells, rng, (100, 200), 800.0, 80.0, 20000)
    add_band(cells, rng, (700, 800), 400.0, 20.0, 20000)
    add_band(cells, rng, (700, 800), 1000.0, 40.0, 20000)
    path = write_matrix(tmp_path / "m.csv", cells)
    out = tmp_path / "fom.csv"
    status, stdout, stderr = plot("fom", path, "--slices", "100:200,700:800", "--csv", out)
    assert status == 0, stderr
    lines = stdout.splitlines()
    assert "no two separable peaks" in lines[1]
    assert float(lines[2].split()[3]) == pytest.approx(true_fom((400, 20), (1000, 40)), rel=0.02)
    first, second = list(csv.DictReader(io.StringIO(out.read_text())))
    assert first["fom"] == "" and first["status"].startswith("no two separable peaks")
    assert second["status"] == "ok"
    # Only the slice with one band: the command still ends normally, with status 1.
    status, stdout, _ = plot("fom", path, "--slices", "100:200")
    assert status == 1
    assert "no two separable peaks" in stdout


def test_a_single_occupied_cell_has_no_two_peaks(tmp_path, plot):
    path = write_matrix(tmp_path / "m.csv", {(900, 400): 50})
    status, stdout, stderr = plot("fom", path, "--slices", "500:1500")
    assert status == 1, stderr
    assert stdout.splitlines()[1].split()[:3] == ["500", "1500", "50"]
    assert "no two separable peaks" in stdout


def test_quoted_uncertainty_matches_the_spread_of_repeated_slices():
    # A hundred slices of a few thousand pulses each, drawn alike: the FOM's spread from slice
    # to slice is what its quoted uncertainty claims (within what 100 draws can tell).
    from orvelisplot.data import Cells

    rng = np.random.default_rng(5)
    gamma, neutron = (500.0, 90.0), (1000.0, 70.0)
    foms, errors = [], []
    for _ in range(100):
        param = np.concatenate([np.floor(rng.normal(*gamma, rng.poisson(2000))),
                                np.floor(rng.normal(*neutron, rng.poisson(1200)))]).astype(np.int64)
        cells = Cells("draw", np.full(param.size, 150), param, np.ones(param.size, dtype=np.int64))
        fit = fit_slice(cells, 100, 200)
        assert fit.ok, fit.reason
        foms.append(fit.fom)
        errors.append(fit.fom_err)
    assert np.mean(foms) == pytest.approx(true_fom(gamma, neutron), rel=0.01)
    assert 0.7 < np.mean(errors) / np.std(foms) < 1.4


def test_a_cell_on_a_slice_edge_counts_in_one_slice_only(tmp_path):
    # Rows emin <= row < emax: a band cell in row 200 belongs to the slice 200:300, not to
    # 100:200; the cells of rows 100 and 299 lie inside their slices.
    from orvelisplot.fom import project

    path = write_matrix(tmp_path / "edges_Eamp.csv",
                        {(100, 500): 1, (199, 600): 2, (200, 700): 4, (299, 800): 8, (300, 900): 16})
    cells = load_cells(path)
    low, high = project(cells, 100, 200), project(cells, 200, 300)
    assert low.sum() == 3 and low[500] == 1 and low[600] == 2
    assert high.sum() == 12 and high[700] == 4 and high[800] == 8
    assert fit_slice(cells, 100, 200).counts + fit_slice(cells, 200, 300).counts == 15
