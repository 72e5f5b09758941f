#!/usr/bin/env bash
# qlbuild against HDiffPatch's hdiffz with LZMA2 (-m-6 -SD -c-lzma2-9-16m,
# its smallest output, at its default of 4 threads), and where asked an
# earlier qlbuild, measured in turns in one run: wall time, CPU time
# (user + sys), peak RSS and output size, on the main file of every pair
# alone and on every whole tree.
#
# Usage: bench/vs_hdiffz_lzma2.sh [CASE...]
#   CASE  name/from-to for a tree (zlib/v1-v2), name/from-to/KEY for a main
#         file alone (KEY as in main_file below); default: every main file,
#         then every tree
#
# Environment:
#   QLBUILD       the qlbuild to measure (default build/qlbuild)
#   QLBUILD_BASE  an earlier qlbuild to measure beside it (default: none)
#   QL_JOBS       extra --jobs values to run qlbuild with as well, e.g. "4 2"
#   QL_PLAIN      1: also run qlbuild with --no-code-transform (qlbuild-plain),
#                 the matching and back end without the executable transform
#   HDIFFZ        default /work/shared/bench/anchors/hdiffz
#   CORPUS        default /work/corpus
#   ROUNDS        turns per case (default 1); each turn runs every tool once
#   BENCH_OUT     where the TSV lines go (default /tmp/qlbuild_vs_hdiffz_lzma2.tsv)
#
# Output, one line per run: case tool wall_s cpu_s peak_MB bytes load1
# (bytes: qlbuild's payload, the patch without its stub; hdiffz's patch).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
QLBUILD=$(readlink -f "${QLBUILD:-$root/build/qlbuild}")
HDIFFZ=${HDIFFZ:-/work/shared/bench/anchors/hdiffz}
CORPUS=${CORPUS:-/work/corpus}
ROUNDS=${ROUNDS:-1}
out=${BENCH_OUT:-/tmp/qlbuild_vs_hdiffz_lzma2.tsv}
stub=$(dirname "$QLBUILD")/qlpatch
stubBytes=$(stat -c %s "$stub")

cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=(zlib/v1-v2/libz libc6/v1-v2/libc libssl3/v1-v2/libcrypto libssl3/v2-v3/libcrypto
         libreoffice/v1-v2/libmergedlo openjdk17/v1-v2/modules openjdk17/v1-v2/libjvm
         rollup-pe/v1-v2/dll lcss-pe/v1-v2/dll chromium/v1-v2/chromium
         zlib/v1-v2 libc6/v1-v2 libssl3/v1-v2 libssl3/v2-v3 tzdata/v1-v2 tzdata/v2-v3
         rollup-pe/v1-v2 lcss-pe/v1-v2 libreoffice/v1-v2 openjdk17/v1-v2 chromium/v1-v2)
fi

# The main file of a pair by its key, as bench/corpus.txt names it.
main_file() {
  case $1 in
    libz) echo lib/x86_64-linux-gnu/libz.so.1.2.13 ;;
    libc) echo lib/x86_64-linux-gnu/libc.so.6 ;;
    libcrypto) echo usr/lib/x86_64-linux-gnu/libcrypto.so.3 ;;
    libmergedlo) echo usr/lib/libreoffice/program/libmergedlo.so ;;
    modules) echo usr/lib/jvm/java-17-openjdk-amd64/lib/modules ;;
    libjvm) echo usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so ;;
    dll) (cd "$2" && ls package/*.node) ;;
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
    printf '%s\t%s\tfail\t-\t-\t-\t%s\n' "$label" "$tool" "$load" | tee -a "$out"
    return
  fi
  read -r wall cpu kb <<<"$result"
  printf '%s\t%s\t%s\t%s\t%.1f\t%s\t%s\n' "$label" "$tool" "$wall" "$cpu" \
    "$(echo "$kb / 1024" | bc -l)" "$bytes" "$load" | tee -a "$out"
}

# One qlbuild run on trees $old and $new, with any further options.
run_qlbuild() {
  local label=$1 tool=$2 binary=$3 old=$4 new=$5; shift 5
  local s; s=$(mktemp -d /tmp/qlXXXXXX)
  local result
  result=$(timed "$binary" --old "$old" --new "$new" -o "$s/UPDATE.EXE" --stub "$stub" \
             --no-confirmation --force "$@")
  local bytes=-
  [ -f "$s/UPDATE.EXE" ] && bytes=$(( $(stat -c %s "$s/UPDATE.EXE") - stubBytes ))
  emit "$label" "$tool" "$result" "$bytes"
  rm -rf "$s"
}

run_hdiffz() {
  local label=$1 old=$2 new=$3
  local s; s=$(mktemp -d /tmp/qlXXXXXX)
  local result; result=$(timed "$HDIFFZ" -m-6 -SD -c-lzma2-9-16m -f "$old" "$new" "$s/out.patch")
  local bytes=-
  [ -f "$s/out.patch" ] && bytes=$(stat -c %s "$s/out.patch")
  emit "$label" hdiffz-lzma2 "$result" "$bytes"
  rm -rf "$s"
}

for c in "${cases[@]}"; do
  IFS=/ read -r name pair key <<<"$c"
  from=${pair%-*} to=${pair#*-}
  old=$CORPUS/$name/$from new=$CORPUS/$name/$to
  hold=$old hnew=$new scratch=
  if [ -n "$key" ]; then
    # A single file: qlbuild gets one-file trees (hard links, no copy),
    # hdiffz the two files themselves.
    f=$(main_file "$key" "$new") || { echo "no main file $key" >&2; continue; }
    scratch=$(mktemp -d /tmp/qlXXXXXX)
    mkdir -p "$scratch/o" "$scratch/n"
    ln "$old/$f" "$scratch/o/" 2>/dev/null || cp "$old/$f" "$scratch/o/"
    ln "$new/$f" "$scratch/n/" 2>/dev/null || cp "$new/$f" "$scratch/n/"
    old=$scratch/o new=$scratch/n hold=$old/$(basename "$f") hnew=$new/$(basename "$f")
  fi
  for ((r = 0; r < ROUNDS; r++)); do
    run_qlbuild "$c" qlbuild "$QLBUILD" "$old" "$new"
    [ "${QL_PLAIN:-0}" = 1 ] && run_qlbuild "$c" qlbuild-plain "$QLBUILD" "$old" "$new" --no-code-transform
    for j in ${QL_JOBS:-}; do run_qlbuild "$c" "qlbuild-j$j" "$QLBUILD" "$old" "$new" --jobs "$j"; done
    run_hdiffz "$c" "$hold" "$hnew"
    [ -n "${QLBUILD_BASE:-}" ] && run_qlbuild "$c" qlbuild-base "$QLBUILD_BASE" "$old" "$new"
  done
  [ -n "$scratch" ] && rm -rf "$scratch"
done
