"""tests/skip_reasons.py: the reason of each kind of skip, out of CTest's JUnit file."""

import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "skip_reasons.py")

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="t" tests="5">
  <testcase name="Gtest.Case" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Gtest.Case
/src/x_test.cpp:77: Skipped
faketime is not installed
[  SKIPPED ] Gtest.Case (0 ms)
</system-out></testcase>
  <testcase name="script" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>starting
Skipped: the daemons must run as root
</system-out></testcase>
  <testcase name="script2" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>Skipped: the daemons must run as root</system-out></testcase>
  <testcase name="plot_test_report" status="run">
    <system-out>..s
SKIPPED [1] test_report.py:16: orvelis-sim is not built (set ORVELIS_SIM_BINARY)
</system-out></testcase>
  <testcase name="passed" status="run"><system-out>ok</system-out></testcase>
</testsuite>
"""


def test_each_kind_of_skip_gives_its_reason_once(tmp_path):
    (tmp_path / "r.xml").write_text(JUNIT)
    r = subprocess.run([sys.executable, SCRIPT, str(tmp_path / "r.xml")], capture_output=True,
                       text=True)
    assert r.returncode == 0
    assert r.stdout.splitlines()[1:] == [
        "  faketime is not installed: Gtest.Case",
        "  Skipped: the daemons must run as root: script, script2",
        "  orvelis-sim is not built (set ORVELIS_SIM_BINARY): plot_test_report (some cases)",
    ]


def test_nothing_skipped_prints_nothing(tmp_path):
    (tmp_path / "r.xml").write_text('<testsuite><testcase name="a" status="run"/></testsuite>')
    r = subprocess.run([sys.executable, SCRIPT, str(tmp_path / "r.xml")], capture_output=True,
                       text=True)
    assert (r.returncode, r.stdout) == (0, "")
