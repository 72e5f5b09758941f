#!/usr/bin/env bash
# Build cost of qlbuild against HDiffPatch's hdiffz (-m-6 -SD -c-zlib-9, its
# best size with deflate) and, where asked, an earlier qlbuild, measured in
# turns in one run on the same machine: wall time, CPU time (user + sys),
# cores busy (CPU over wall), peak RSS and output size.
#
# Usage: bench/build_vs_hdiffz.sh [CASE...]
#   CASE  name/from-to for a tree (zlib/v1-v2), name/from-to/file for the
#         main file of a pair alone (openjdk17/v1-v2/file); default: every
#         tree pair of the corpus and the three largest single files
#
# Environment:
#   QLBUILD       the qlbuild to measure (default build/qlbuild)
#   QLBUILD_BASE  an earlier qlbuild to measure beside it (default: none)
#   HDIFFZ        default ../shared/bench/anchors/hdiffz beside the repository
#   CORPUS        default ../shared/bench/corpus (QL_BENCH_DIR names another ../shared/bench)
#   ROUNDS        turns per case (default 1); each turn runs every tool once
#   TASKSET       e.g. "0,1": every qlbuild run pinned to these cores
#   BENCH_OUT     where the TSV lines go (default /tmp/qlbuild_vs_hdiffz.tsv)
#
# Output, one line per run: case tool wall_s cpu_s cores peak_MB bytes load1
# (bytes: qlbuild's payload, the patch without its stub; hdiffz's patch).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
QLBUILD=$(readlink -f "${QLBUILD:-$root/build/qlbuild}")
bench_dir=${QL_BENCH_DIR:-$root/../shared/bench}
HDIFFZ=${HDIFFZ:-$bench_dir/anchors/hdiffz}
CORPUS=${CORPUS:-$bench_dir/corpus}
ROUNDS=${ROUNDS:-1}
out=${BENCH_OUT:-/tmp/qlbuild_vs_hdiffz.tsv}
stub=$(dirname "$QLBUILD")/qlpatch
stubBytes=$(stat -c %s "$stub")

cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=(zlib/v1-v2 libc6/v1-v2 libssl3/v1-v2 libssl3/v2-v3 tzdata/v1-v2 tzdata/v2-v3
         libreoffice/v1-v2 openjdk17/v1-v2 chromium/v1-v2
         libreoffice/v1-v2/file openjdk17/v1-v2/file chromium/v1-v2/file)
fi

# The largest changed file of each big pair, as bench/corpus.txt names it.
main_file() {
  case $1 in
    libreoffice) echo usr/lib/libreoffice/program/libmergedlo.so ;;
    openjdk17) echo usr/lib/jvm/java-17-openjdk-amd64/lib/modules ;;
    chromium) echo usr/lib/chromium/chromium ;;
    *) return 1 ;;
  esac
}

# timed: "wall cpu peakKB" of one command, or "fail".
source "$(dirname "${BASH_SOURCE[0]}")/timed.sh"

emit() {
  local label=$1 tool=$2 result=$3 bytes=$4
  local load; load=$(cut -d' ' -f1 /proc/loadavg)
  if [ "$result" = fail ]; then
    printf '%s\t%s\tfail\t-\t-\t-\t-\t%s\n' "$label" "$tool" "$load" | tee -a "$out"
    return
  fi
  read -r wall cpu kb <<<"$result"
  printf '%s\t%s\t%s\t%s\t%.2f\t%.1f\t%s\t%s\n' "$label" "$tool" "$wall" "$cpu" \
    "$(echo "$cpu / ($wall + 0.001)" | bc -l)" "$(echo "$kb / 1024" | bc -l)" "$bytes" "$load" | tee -a "$out"
}

# One qlbuild run: trees (or one-file trees) $old and $new.
run_qlbuild() {
  local label=$1 tool=$2 binary=$3 old=$4 new=$5
  local s; s=$(mktemp -d /tmp/qlXXXXXX)
  local pin=()
  [ -n "${TASKSET:-}" ] && pin=(taskset -c "$TASKSET")
  local result
  result=$(timed "${pin[@]}" "$binary" --old "$old" --new "$new" -o "$s/UPDATE.EXE" --stub "$stub" \
             --no-confirmation --force)
  local bytes=-
  [ -f "$s/UPDATE.EXE" ] && bytes=$(( $(stat -c %s "$s/UPDATE.EXE") - stubBytes ))
  emit "$label" "$tool" "$result" "$bytes"
  rm -rf "$s"
}

run_hdiffz() {
  local label=$1 old=$2 new=$3
  local s; s=$(mktemp -d /tmp/qlXXXXXX)
  local result; result=$(timed "$HDIFFZ" -m-6 -SD -c-zlib-9 -f "$old" "$new" "$s/out.patch")
  local bytes=-
  [ -f "$s/out.patch" ] && bytes=$(stat -c %s "$s/out.patch")
  emit "$label" hdiffz "$result" "$bytes"
  rm -rf "$s"
}

for c in "${cases[@]}"; do
  IFS=/ read -r name pair file <<<"$c"
  from=${pair%-*} to=${pair#*-}
  old=$CORPUS/$name/$from new=$CORPUS/$name/$to
  hold=$old hnew=$new scratch=
  if [ -n "$file" ]; then
    # A single file: qlbuild gets one-file trees (hard links, no copy),
    # hdiffz the two files themselves.
    f=$(main_file "$name") || { echo "no main file for $name" >&2; continue; }
    scratch=$(mktemp -d /tmp/qlXXXXXX)
    mkdir -p "$scratch/o" "$scratch/n"
    ln "$old/$f" "$scratch/o/" 2>/dev/null || cp "$old/$f" "$scratch/o/"
    ln "$new/$f" "$scratch/n/" 2>/dev/null || cp "$new/$f" "$scratch/n/"
    old=$scratch/o new=$scratch/n hold=$old/$(basename "$f") hnew=$new/$(basename "$f")
  fi
  for ((r = 0; r < ROUNDS; r++)); do
    run_qlbuild "$c" qlbuild "$QLBUILD" "$old" "$new"
    run_hdiffz "$c" "$hold" "$hnew"
    [ -n "${QLBUILD_BASE:-}" ] && run_qlbuild "$c" qlbuild-base "$QLBUILD_BASE" "$old" "$new"
  done
  [ -n "$scratch" ] && rm -rf "$scratch"
done
