#!/usr/bin/python3
"""Prints why each skipped test was skipped, from CTest's JUnit file (ctest --output-junit):
CTest itself shows only "(Skipped)". A skipped test's reason is its GoogleTest skip message,
else the last line it printed (the scripts print "Skipped: why" before exit status 77);
pytest cases skipped inside a test that passed are named with their reason too.

    python3 tests/skip_reasons.py build/release/ctest-results.xml
"""

import re
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(output):
    gtest = re.search(r": Skipped\n(.*?)\n?\[  SKIPPED \]", output, re.S)
    if gtest and gtest.group(1).strip():
        lines = gtest.group(1).strip().splitlines()
    else:
        lines = [line for line in output.splitlines() if line.strip()][-1:] or ["(no reason given)"]
    return " / ".join(line.strip() for line in lines[:3])


def main(path):
    try:
        suite = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as e:
        print(f"skip_reasons: cannot read {path}: {e}", file=sys.stderr)
        return 1
    rows = []
    for case in suite.iter("testcase"):
        output = case.findtext("system-out") or ""
        if case.find("skipped") is not None:
            rows.append((case.get("name"), skip_reason(output)))
        else:
            for m in re.finditer(r"^SKIPPED \[\d+\] (?:[^:\n]+:\d+: )?(.*)$", output, re.M):
                rows.append((case.get("name") + " (some cases)", m.group(1)))
    # One line per reason, as many tests share one (a vector version this processor lacks).
    by_reason = {}
    for name, reason in rows:
        by_reason.setdefault(reason, []).append(name)
    if by_reason:
        print(f"Skipped tests and why ({path}):")
        for reason, names in by_reason.items():
            more = f" and {len(names) - 2} more" if len(names) > 2 else ""
            print(f"  {reason}: {', '.join(names[:2])}{more}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
