#!/usr/bin/env python3
"""Shows that the size report holds a build to its baseline: figures of this
build are written to a scratch baseline, which is then moved one figure at a
time. Within max(64 bytes, 1 %) the report passes; one byte beyond, or a
figure missing from the baseline or no longer measured, it fails and names
the figure.

usage: size_report_test.py --work DIR -- size_report.py ARGS (without --baseline)
"""
import os
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    if len(argv) < 4 or argv[0] != "--work" or argv[2] != "--":
        raise SystemExit(__doc__)
    work, report = argv[1], argv[3:]
    os.makedirs(work, exist_ok=True)
    measured = os.path.join(work, "measured.txt")
    subprocess.run([*report, "--baseline", measured, "--update"], check=True, capture_output=True)
    figures = {}
    for line in open(measured):
        line = line.split("#")[0].strip()
        if line:
            key, value = line.rsplit(" ", 1)
            figures[key] = int(value)

    # A figure whose 1 % is below 64 bytes, and one whose 1 % is above.
    small = min((k for k in figures if k.startswith("image ")), key=lambda k: figures[k])
    large = max((k for k in figures if k.startswith("image ")), key=lambda k: figures[k])
    if figures[large] // 100 <= 64:
        raise SystemExit(f"no image figure above 6,400 bytes to test the 1 % rule: {figures}")
    # The tolerance is 1 % of the baseline's figure: the lowest baseline the
    # measured figure is still within.
    lowest = figures[large]
    while figures[large] - (lowest - 1) <= (lowest - 1) // 100:
        lowest -= 1
    one_percent = figures[large] - lowest

    def moved(key, delta):
        return lambda f: f.__setitem__(key, f[key] + delta)

    cases = [
        ("unchanged", lambda f: None, True, None),
        ("small figure 64 bytes off", moved(small, 64), True, None),
        ("small figure 65 bytes off", moved(small, 65), False, f"MOVED: {small}:"),
        ("small figure 65 bytes under", moved(small, -65), False, f"MOVED: {small}:"),
        ("large figure 1 % under", moved(large, -one_percent), True, None),
        ("large figure 1 % and a byte under", moved(large, -one_percent - 1), False, f"MOVED: {large}:"),
        ("figure not in the baseline", lambda f: f.pop(small), False, f"{small}: {figures[small]} bytes, not in the baseline"),
        ("figure no longer measured", lambda f: f.__setitem__("image gone_smm .text", 10), False,
         "image gone_smm .text: in the baseline, no longer measured"),
    ]
    failures = 0
    baseline = os.path.join(work, "baseline.txt")
    for what, edit, passes, says in cases:
        f = dict(figures)
        edit(f)
        with open(baseline, "w") as out:
            out.writelines(f"{k} {v}\n" for k, v in sorted(f.items()))
        r = subprocess.run([*report, "--baseline", baseline], capture_output=True, text=True)
        text = r.stdout + r.stderr
        if (r.returncode == 0) != passes or (says is not None and says not in text):
            print(f"{what}: exit {r.returncode}, wanted {'pass' if passes else 'failure'}"
                  f"{'' if says is None else ' naming ' + repr(says)}:\n{text}")
            failures += 1
        else:
            print(f"{what}: {'passes' if passes else 'fails'}, as it must")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
