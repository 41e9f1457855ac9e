"""The viewer as a process, without a browser: after a run streamed to it, every matrix it
serves is the run's matrix file byte for byte, and its status shows the run's own count."""

import os

from conftest import MATRIX_FILES, final_count, run_orvelis, simulate

WINDOW = "0100200000501000"  # -c: energy 100..2000, parameter 50..1000


def test_served_matrices_are_the_run_s_files(viewer, tmp_path):
    d = str(tmp_path)
    simulate(d, 3000, 21)
    r = run_orvelis(d, "-k", "10", "-t", "500", "-v", "2500", "-c", WINDOW,
                    "-u", viewer.udp, "-o", "run")
    assert r.returncode == 0
    counted = final_count(os.path.join(d, "run_statistics.txt"))
    s = viewer.wait_for(lambda s: s["state"] == "ended" and s["final_status"]
                        and s["events_received"] == counted)
    assert (s["pulses_counted"], s["datagrams_lost"], s["events_missing"]) == (counted, 0, 0)
    assert s["matrices"] == list(MATRIX_FILES)
    for name in MATRIX_FILES:
        with open(os.path.join(d, f"run_{name}.csv"), "rb") as f:
            assert viewer.get(f"/matrix/{name}.csv") == f.read(), name
