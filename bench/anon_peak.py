#!/usr/bin/env python3
"""Runs a command and writes the peak of its anonymous memory, in kilobytes.

Usage: bench/anon_peak.py RECORD COMMAND [ARG...]

The applier maps its larger sources read-only, and mapped file pages count
in the peak RSS that GNU time reports although they are the page cache's,
not the process's. The anonymous part (RssAnon of /proc/PID/status: the
static buffers, the stack, the C library's heap) is what the process really
holds; it is sampled every millisecond while the command runs. RECORD gets
"ANON_KB RSS_KB", the latter the kernel's own peak (VmHWM) at the last
sample. The command's exit status is passed on.
"""
import subprocess
import sys
import time


def sample(pid):
    fields = {}
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("RssAnon", "VmHWM"):
                    fields[key] = int(value.split()[0])
    except OSError:
        pass
    return fields.get("RssAnon", 0), fields.get("VmHWM", 0)


def main():
    record, command = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen(command)
    anon = rss = 0
    while child.poll() is None:
        a, r = sample(child.pid)
        anon, rss = max(anon, a), max(rss, r)
        time.sleep(0.001)
    with open(record, "w") as out:
        out.write("%d %d\n" % (anon, rss))
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
