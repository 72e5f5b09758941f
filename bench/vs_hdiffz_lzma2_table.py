#!/usr/bin/env python3
"""Markdown table of bench/vs_hdiffz_lzma2.sh's TSV lines: for each case,
hdiffz's figures and qlbuild's (and the earlier qlbuild's, and --jobs runs)
as wall s / CPU s / peak MiB / bytes, with the ratios to hdiffz. Where a
case ran more than once, the median wall and CPU time and the largest peak
are taken.

Usage: bench/vs_hdiffz_lzma2_table.py FILE.tsv
"""
import collections
import statistics
import sys

runs = collections.OrderedDict()
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    if len(f) < 7 or f[2] == "fail":
        continue
    runs.setdefault(f[0], collections.OrderedDict()).setdefault(f[1], []).append(
        (float(f[2]), float(f[3]), float(f[4]), int(f[5])))


def merged(samples):
    return (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples),
            max(s[2] for s in samples), samples[-1][3])


def cell(m):
    return "%.2f / %.2f / %.0f / %s" % (m[0], m[1], m[2], "{:,}".format(m[3]))


tools = []
for case in runs.values():
    for tool in case:
        if tool != "hdiffz-lzma2" and tool not in tools:
            tools.append(tool)
print("| case | hdiffz LZMA2 wall / CPU / MiB / bytes | " +
      " | ".join("%s wall / CPU / MiB / bytes" % t for t in tools) +
      " | " + " | ".join(("%s wall, peak / hdiffz" if "-j" in t else "%s size, wall, peak / hdiffz") % t
                         for t in tools) + " |")
print("|---|---|" + "---|" * (2 * len(tools)))
for name, case in runs.items():
    h = merged(case["hdiffz-lzma2"]) if "hdiffz-lzma2" in case else None
    cells = [cell(merged(case[t])) if t in case else "-" for t in tools]
    ratios = []
    for t in tools:
        if t not in case or h is None:
            ratios.append("-")
            continue
        m = merged(case[t])
        wall, peak = m[0] / max(h[0], 0.01), m[2] / h[2]
        ratios.append("%.2f, %.2f" % (wall, peak) if "-j" in t else "%.3f, %.2f, %.2f" % (m[3] / h[3], wall, peak))
    print("| %s | %s | %s | %s |" % (name, cell(h) if h else "-", " | ".join(cells), " | ".join(ratios)))
