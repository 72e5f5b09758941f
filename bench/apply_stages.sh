#!/usr/bin/env bash
# Where an apply spends its time: runs a patch's payload behind a profiling
# build of the applier (symbols and frame pointers, otherwise the stub's own
# flags) under `perf record` (DWARF call chains, which also see through the C
# library's system call wrappers), and splits the samples by stage.
#
# Usage: bench/apply_stages.sh PATCH OLD_TREE [LABEL]
#   PATCH     a patch file made by qlbuild (any stub: only its payload is used)
#   OLD_TREE  the tree to apply it to; a scratch copy is patched
#
# Environment:
#   QLPATCH_PROFILE  the profiling applier (default build-perf/qlpatch; make it
#                    with cmake -S . -B build-perf -DCMAKE_BUILD_TYPE=Release
#                    -DQL_PROFILE=ON && cmake --build build-perf --target qlpatch)
#
# Prints one Markdown table row: label, wall seconds, CPU seconds, then the
# CPU milliseconds of each stage:
#   inflate   the payload inflated into the container (unpackPayload; on
#             POSIX mostly the one-call inflate, PosixPlatform::inflateWhole,
#             and its helper threads, named ql-inflate)
#   streams   delta streams and new files copied out of the container
#             (copyContainerToFile; where the streams are read in place,
#             only new files)
#   src-crc   CRC-32 of the files on disk: candidates, already updated
#             targets (crcFile)
#   decode    the delta decoder without its output writes (decodeDelta minus
#             writeOutput): numbers, flags, reference reads, tails, inserts
#   out-write CRC-32 and writing of the output (the decoder's writeToFile, or
#             writeOutput in appliers that wrote each piece at once)
#   fsync     making staged files durable (syncFile, on-CPU part)
#   placing   the apply and cleanup passes: backups, renames, time stamps,
#             directory syncs (runPasses minus checkRecord)
#   other     start-up, reading records, the introduction, exit
# and the wall time not spent on the CPU (waiting for the disk: fsync above
# all). perf samples the CPU only, so that is wall minus CPU.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
patch=$(readlink -f "$1")
old=$(readlink -f "$2")
label=${3:-$(basename "$patch")}
stub=$(readlink -f "${QLPATCH_PROFILE:-$root/build-perf/qlpatch}")
command -v perf >/dev/null || { echo "apply_stages.sh: perf is missing" >&2; exit 2; }
[ -x "$stub" ] || { echo "apply_stages.sh: no profiling applier at $stub" >&2; exit 2; }

s=$(mktemp -d /tmp/qlXXXXXX)
[ -n "${KEEP_STAGES:-}" ] || trap 'rm -rf "$s"' EXIT
# The trailer's first four bytes are the payload length, trailer included.
payload=$(tail -c 8 "$patch" | head -c 4 | od -An -tu4 | tr -d ' ')
# A tagged header (integrity record at header offset 10) also names the
# extension block that sits in front of it: 4 bytes at header offset 30.
header=$(( $(stat -c %s "$patch") - payload ))
extension=0
if [ "$(od -An -c -j $((header + 10)) -N 4 "$patch" | tr -d ' ')" = QLIR ]; then
  extension=$(od -An -tu4 -j $((header + 30)) -N 4 "$patch" | tr -d ' ')
fi
cp "$stub" "$s/UPDATE.EXE"
tail -c "$((payload + extension))" "$patch" >>"$s/UPDATE.EXE"
cp -a "$old" "$s/T"
mkdir "$s/tmp"
start=$EPOCHREALTIME
(cd "$s" && TMP="$s/tmp" perf record -q -F 1000 --call-graph dwarf,16384 -o "$s/perf.data" ./UPDATE.EXE T \
  </dev/null >"$s/out.txt" 2>&1) || { echo "apply_stages.sh: the apply failed" >&2; cat "$s/out.txt" >&2; exit 1; }
wall=$(echo "$EPOCHREALTIME - $start" | bc)

perf report -i "$s/perf.data" --stdio --children -g none --no-demangle --sort symbol \
  --percent-limit 0 2>/dev/null >"$s/report.txt"
# The payload's parts are inflated on threads of their own, named ql-inflate.
perf report -i "$s/perf.data" --stdio --no-children -g none --sort comm \
  --percent-limit 0 2>/dev/null >"$s/threads.txt"

python3 - "$s/report.txt" "$wall" "$label" "$s/perf.data" "$s/threads.txt" <<'EOF'
import re, subprocess, sys
report, wall, label, data, threads = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
helper_inflate = 0.0
for line in open(threads):
    m = re.match(r"\s*([\d.]+)%\s+ql-inflate\s*$", line)
    if m:
        helper_inflate += float(m.group(1))
children = {}
for line in open(report):
    m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+\[[.k]\]\s+(\S+)", line)
    if m:
        name = m.group(3)
        children[name] = max(children.get(name, 0.0), float(m.group(1)))
# Each sample's period is the CPU time it stands for, in nanoseconds.
out = subprocess.run(["perf", "script", "-i", data, "-F", "period"], capture_output=True, text=True).stdout
cpu_ms = sum(int(x) for x in out.split() if x.isdigit()) / 1e6

def pct(pattern):
    return sum(v for k, v in children.items() if re.search(pattern, k))

stages = {
    # unpackPayload may be inlined; the host's one-call inflate is below it.
    # Inflating in parts also runs on helper threads, counted by their name.
    "inflate": max(pct(r"^_ZN2ql13unpackPayload"), pct(r"^unpackPayload"), pct(r"inflatePayload"),
                   pct(r"PosixPlatform12inflateWhole")) + helper_inflate,
    "streams": pct(r"^_ZN2ql19copyContainerToFile"),
    "src-crc": max(pct(r"^_ZN2ql7crcFileE"), pct(r"^_ZN2ql13crcFileRegion")),
    # The decoder gathers its output and checksums and writes it a block
    # at a time (writeToFile); older appliers did it per piece (writeOutput).
    "out-write": max(pct(r"Decoder11writeToFile"), pct(r"Decoder11writeOutput")),
    "fsync": pct(r"^_ZN2ql8FilePool8syncFile"),
    "placing": pct(r"^_ZN2ql9runPasses") - pct(r"^_ZN2ql11checkRecord"),
}
stages["decode"] = pct(r"^_ZN2ql11decodeDelta") - stages["out-write"]
known = sum(stages.values())
stages["other"] = max(0.0, 100.0 - known)
order = ["inflate", "streams", "src-crc", "decode", "out-write", "fsync", "placing", "other"]
cells = " | ".join("%.0f" % (stages[k] * cpu_ms / 100) for k in order)
print("| %s | %.3f | %.3f | %s | %.0f |" % (label, wall, cpu_ms / 1000, cells, max(0.0, wall * 1000 - cpu_ms)))
EOF
