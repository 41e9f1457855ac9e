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


def final_report(t, rate, t_free, rate_free, counts, losses, length, short, saturated, gain):
    """The end of a statistics file as orvelis writes it, with the given figures."""
    rule = "-" * 80 + "\n"
    s = "\n\n" + rule + "CELKOVA STATISTIKA %1.1fs -> %1.1fs (prvni pulz 0.0s)\n\n" % (0.0, t)
    s += "CAS s vypadky %7.1fs    FREKVENCE s vypadky  %7.1fs-1\n" % (t, rate)
    s += "  bez vypadku %7.1fs            bez vypadku  %7.1fs-1\n\n" % (t_free, rate_free)
    s += "Nekompl.pulzy (vypadek) %10d     Ulozene pulzy do CSV %10d\n" % counts[:2]
    s += "Superponovane pulzy     %10d     Celkem pulzu         %10d\n\n" % counts[2:]
    s += "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n" + "-" * 72 + "\n"
    for label, row in zip(("do 30us", "30us-1ms", "nad 1ms"), losses):
        s += "%8s | %ss  %ss  %ss  %ss | %11d  %11d\n" % ((label,) + row)
    empty = "-" * 73 + "\nno data to print statistics\nno data to print statistics\n\n"
    s += "\ndynam nula  |9SIG|     |3SIG|     |MEAN|     |3SIG|     |9SIG|           \n" + empty
    s += "branch fusing  |   minimum        mean         std       maximum |  count\n" + empty
    s += "DELKA PULZU          min:  %4d     mean:  %4.0f     std:  %4.1f\n" % length
    s += "PRILIS KRATKY PULZ   na zacatku: %8d   na konci: %8d\n" % short
    s += "VYPOCET ENERGIE      prilis vysoka hodnota integralu: %8d  \n\n" % saturated
    return s + gain + rule + "\n" * 6


NO_LOSS = ("0e+000", "0e+000", "0e+000", "0e+000", 0, 0)


@pytest.mark.parametrize("gain_b, merged_gain", [
    ("Pevne zadany pomer zesileni predzesilovace: 10.0000\n",
     "Pevne zadany pomer zesileni predzesilovace: 10.0000\n"),
    # (2e9 x 10 + 1.5e9 x 10.5) / 3.5e9 = 10.2142857
    ("Prvni pomer zesileni zesilovace:  10.5000     Zahozeno pulzu:    100\n",
     "Prvni pomer zesileni zesilovace:  10.2143     Zahozeno pulzu:    100\n"),
])
def test_merged_statistics_worked_out_by_hand(tmp_path, gain_b, merged_gain):
    # Two runs of 2e9 and 1.5e9 pulses (sums past 32 bits), losses in two classes.
    runs = {
        "a": final_report(2.0, 1e9, 1.0, 2e9, (10, 1999999980, 10, 2000000000),
                          [NO_LOSS, ("1e-004", "2e-004", "0e+000", "3e-004", 2, 5), NO_LOSS],
                          (999, 999.0, 0.0), (1, 2), 3,
                          "Pevne zadany pomer zesileni predzesilovace: 10.0000\n")
        + "Bylo ulozeno 1999999980 impulsu do souboru a_Eamp.csv\r\n",
        "b": final_report(3.0, 5e8, 2.0, 7.5e8, (0, 1500000000, 0, 1500000000),
                          [NO_LOSS, ("5e-005", "4e-004", "0e+000", "6e-004", 2, 1),
                           ("2e-003", "2e-003", "0e+000", "2e-003", 1, 7)],
                          (500, 800.0, 0.0), (0, 0), 0, gain_b)
        + "Bylo ulozeno 1500000000 impulsu do souboru b_Eamp.csv\r\n",
    }
    for name, text in runs.items():
        run = tmp_path / "camp" / "runs" / name
        run.mkdir(parents=True)
        (run / f"{name}_statistics.txt").write_bytes(text.encode())
        (run / f"{name}_Eamp.csv").write_bytes(b"XRANGE=4095\r\nYRANGE=4095\r\n[DATA]\r\n1   40   3\r\n")
        (run / "exit_status").write_text("0\n")
        for branch in ("high", "low"):
            (tmp_path / f"{name}_{branch}.dat").write_text("")
    env = dict(os.environ, ORVELIS_MERGE=binary("ORVELIS_MERGE_BINARY", "orvelis-merge"))
    r = subprocess.run([os.path.join(TOOLS, "orvelis-batch"), "--dir", ".", "--out", "camp",
                        "--merge-only"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    # Times from pulses over rate: 2e9 / 1e9 + 1.5e9 / 5e8 = 5 s, without losses 1 + 2 = 3 s.
    # Losses 30us-1ms: 4 of them, mean (2 x 2e-4 + 2 x 4e-4) / 4 = 3e-4, mean square 1e-7,
    # so std sqrt(1e-7 - 9e-8) = 1e-4. Pulse length weighted by pulses: mean 913.7, mean
    # square 844572, std 98.5.
    rule = "-" * 80 + "\n"
    assert (tmp_path / "camp" / "merged_statistics.txt").read_bytes().decode() == (
        rule + "SOUHRN BEHU (orvelis-batch): 2\na b\n" + rule + "\n\n" + rule
        + "CELKOVA STATISTIKA 0.0s -> 5.0s (prvni pulz 0.0s)\n\n"
        "CAS s vypadky     5.0s    FREKVENCE s vypadky  700000000.0s-1\n"
        "  bez vypadku     3.0s            bez vypadku  1166666666.7s-1\n\n"
        "Nekompl.pulzy (vypadek)         10     Ulozene pulzy do CSV 3499999980\n"
        "Superponovane pulzy             10     Celkem pulzu         3500000000\n\n"
        "VYPADKY  | minimum    mean     std    maximum | poc.vypadku  ztrac.pulzu\n"
        + "-" * 72 + "\n"
        " do 30us | 0e+000s  0e+000s  0e+000s  0e+000s |           0            0\n"
        "30us-1ms | 5e-005s  3e-004s  1e-004s  6e-004s |           4            6\n"
        " nad 1ms | 2e-003s  2e-003s  0e+000s  2e-003s |           1            7\n\n"
        "DELKA PULZU          min:   500     mean:   914     std:  98.5\n"
        "PRILIS KRATKY PULZ   na zacatku:        1   na konci:        2\n"
        "VYPOCET ENERGIE      prilis vysoka hodnota integralu:        3  \n\n"
        + merged_gain + rule + "\n"
        "Bylo ulozeno 3499999980 impulsu do souboru merged_Eamp.csv\r\n")
