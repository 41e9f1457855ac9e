"""The one-page report of a simulated run, processed by orvelis."""

import os
import subprocess

import pytest

from conftest import ROOT
from orvelisplot import figures, load_cells, load_final_report
from orvelisplot.cli import DEFAULT_SLICES, fit_slices, parse_slices


def binary(variable, name):
    path = os.environ.get(variable) or os.path.join(ROOT, "build", "release", name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} is not built (set {variable})")
    return path


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    d = tmp_path_factory.mktemp("run")
    subprocess.run([binary("ORVELIS_SIM_BINARY", "orvelis-sim"), "--seed", "2", "--pulses", "4000",
                    "--quiet"], cwd=d, check=True, timeout=120)
    subprocess.run([binary("ORVELIS_BINARY", "orvelis"), "-o", "run", "-k", "0"], cwd=d, check=True,
                   timeout=120, stdout=subprocess.DEVNULL)
    return d


@pytest.mark.parametrize("name, magic", [("report.png", b"\x89PNG"), ("report.pdf", b"%PDF")])
def test_report_page_is_written(run, plot, name, magic):
    status, out, err = plot("report", run / "run", "-o", run / name)
    assert status == 0, err
    assert (run / name).read_bytes()[:4] == magic


def test_report_page_has_all_panels(run):
    prefix = str(run / "run")
    amplitude = load_cells(prefix + "_Eamp.csv")
    integral = load_cells(prefix + "_Eint.csv")
    report = load_final_report(prefix + "_statistics.txt")
    # What the statistics file says agrees with the matrices that the run wrote.
    assert report["matrix_files"] == {"run_Eamp.csv": amplitude.total(), "run_Eint.csv": integral.total()}
    assert report["pulses_saved"] == amplitude.total()
    assert report["gain_mode"] == "calibrated" and 9.9 < report["gain_ratio"] < 10.1
    assert report["pulses_processed"] + report["discarded_pulses"] == 4000
    fits = fit_slices(amplitude, parse_slices(DEFAULT_SLICES), 16)
    fig = figures.report_figure(prefix, amplitude, integral, report, fits)
    titles = [ax.get_title(loc="left") for ax in fig.axes]
    assert titles[0] == f"run_Eamp.csv: {amplitude.total()} counts"  # the map, then its colour bar
    assert fig.axes[0].images and fig.axes[1].get_ylabel() == "counts per bin"
    assert titles[2] == "energy spectra"
    assert [t.get_text().split(" (")[0] for t in fig.axes[2].get_legend().get_texts()] == ["amplitude", "integral"]
    assert titles[3].startswith("figure of merit per energy slice")
    assert titles[4].startswith("key figures")
    text = fig.axes[4].texts[0].get_text()
    assert f"pulses processed       {report['pulses_processed']}\n" in text
    assert f"gain ratio             {report['gain_ratio']:.4f} calibrated" in text
    assert "saturated integrals" in text and "losses" in text
    for lo, hi in parse_slices(DEFAULT_SLICES):
        assert f"\n{lo:>5} {hi:>5} " in text
