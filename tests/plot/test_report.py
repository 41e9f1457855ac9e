"""The one-page report of a simulated run processed by orvelis, and of a merged campaign."""

import os
import shutil
import subprocess

import pytest

from conftest import ROOT, TOOLS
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


@pytest.fixture(scope="module")
def campaign(tmp_path_factory):
    """Two simulated pairs run by orvelis-batch with a fixed ratio and pile-up detection."""
    if shutil.which("parallel") is None:
        pytest.skip("GNU parallel is not installed (Debian package parallel)")
    d = tmp_path_factory.mktemp("campaign")
    sim = binary("ORVELIS_SIM_BINARY", "orvelis-sim")
    for seed in (3, 4):
        subprocess.run([sim, "--seed", str(seed), "--pulses", "2000", "--loss-rate", "300",
                        "--quiet", "--high", f"p{seed}_high.dat", "--low", f"p{seed}_low.dat",
                        "--truth", f"t{seed}.csv"], cwd=d, check=True, timeout=120)
    env = dict(os.environ, ORVELIS=binary("ORVELIS_BINARY", "orvelis"),
               ORVELIS_MERGE=binary("ORVELIS_MERGE_BINARY", "orvelis-merge"),
               HOME=str(d))  # GNU parallel keeps files in HOME
    r = subprocess.run([os.path.join(TOOLS, "orvelis-batch"), "--dir", ".", "--out", "camp", "--",
                        "-k", "10", "-t", "500", "-v", "2500"], cwd=d, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return d / "camp"


def test_report_of_a_merged_campaign(campaign, plot):
    runs = [load_final_report(campaign / "runs" / n / f"{n}_statistics.txt") for n in ("p3", "p4")]
    merged = load_final_report(campaign / "merged_statistics.txt")
    for key in ("pulses_processed", "pulses_saved", "incomplete_pulses", "superposed_pulses",
                "loss_events", "lost_pulses", "saturated_integrals", "too_short_at_begin",
                "too_short_at_end"):
        assert merged[key] == sum(r[key] for r in runs), key
    assert merged["loss_events"] > 0 and merged["superposed_pulses"] > 0
    assert (merged["gain_mode"], merged["gain_ratio"]) == ("fixed", 10.0)
    # The runs' acquisition times end to end, each from its pulses and rate.
    time_s = sum(r["pulses_processed"] / r["rate_with_losses_per_s"] for r in runs)
    assert merged["time_with_losses_s"] == pytest.approx(time_s, abs=0.05)
    assert merged["rate_with_losses_per_s"] == pytest.approx(merged["pulses_processed"] / time_s,
                                                             abs=0.05)
    for label, row in merged["losses"].items():
        present = [r["losses"][label] for r in runs if r["losses"][label]["events"] > 0]
        if present:
            assert row["min_s"] == min(p["min_s"] for p in present)
            assert row["max_s"] == max(p["max_s"] for p in present)
    assert merged["matrix_files"] == {
        f"merged_{kind}.csv": load_cells(campaign / f"merged_{kind}.csv").total()
        for kind in ("Eamp", "Eint", "superponovanePulzy", "parametrySuperpozic")}
    status, out, err = plot("report", campaign / "merged", "-o", campaign / "report.png")
    assert status == 0, err
    assert (campaign / "report.png").read_bytes()[:4] == b"\x89PNG"
