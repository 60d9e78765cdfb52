#!/usr/bin/env python3
"""Names every test that CTest did not run, and why, from the JUnit files of its runs
(ctest --output-junit), one line each: so that a skip is never taken for a pass.

usage: skipped.py LABEL=FILE...   (LABEL names the run, e.g. the build folder)

The reason is the test's own: its last line starting with "skipped:", or else the line
GoogleTest prints after "Skipped" (GTEST_SKIP's message), or else CTest's."""
import sys
import xml.etree.ElementTree as ElementTree


def reason(case):
    out = (case.findtext("system-out") or "").splitlines()
    said = [line for line in out if line.lower().startswith("skipped:")]
    if said:
        return said[-1].split(":", 1)[1].strip()
    for line, following in zip(out, out[1:]):
        if line.endswith(": Skipped") and following.strip():
            return following.strip()
    skipped = case.find("skipped")
    return skipped.get("message", "") if skipped is not None else ""


def main(runs):
    lines, unread = [], []
    for run in runs:
        label, _, path = run.partition("=")
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            unread.append(f"{label}: no results to read ({error})")
            continue
        for case in suite.iter("testcase"):
            if case.get("status") == "notrun":
                lines.append(f"{label}: {case.get('name')}: {reason(case)}")
    if lines:
        print(f"Skipped ({len(lines)}), each with its reason:")
        for line in lines:
            print("  " + line)
    else:
        print("Skipped: none")
    for line in unread:
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
