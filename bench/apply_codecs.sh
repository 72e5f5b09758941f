#!/usr/bin/env bash
# Apply time of the same patch with its payload packed both ways: qlbuild
# builds it with raw deflate, bench/repack_payload packs the very same
# container with LZMA, and the two are applied in turns to fresh copies of
# the old tree; medians of the wall seconds, and their ratio.
#
# Usage: bench/apply_codecs.sh [CORPUS_DIR] [NAME...]
# The corpus (made by ../shared/bench/corpus.sh) and the peer tools are
# looked for under ../shared/bench beside the repository, or QL_BENCH_DIR.
# Environment: QLBUILD (default build/qlbuild), RUNS (default 7), TASKSET
# (a prefix for the appliers, e.g. "taskset -c 0,1" for what a 2-core
# machine sees), PATCHES (a directory that keeps the patches between runs).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench_dir=${QL_BENCH_DIR:-$(dirname "$here")/../shared/bench}
corpus=${1:-$bench_dir/corpus}
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(zlib libc6 libssl3 tzdata libreoffice openjdk17 chromium)
QLBUILD=$(readlink -f "${QLBUILD:-$(dirname "$here")/build/qlbuild}")
repack=$(dirname "$QLBUILD")/bench/ql_repack_payload
runs=${RUNS:-7}
patches=${PATCHES:-$(mktemp -d /tmp/qlaXXXXXX)}
mkdir -p "$patches"
scratch=$(mktemp -d /tmp/qlaXXXXXX)

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One apply of $1 to a fresh copy of $2, in wall seconds.
apply_once() {
  rm -rf "$scratch/T" "$scratch/tmp" && cp -a "$2" "$scratch/T" && mkdir "$scratch/tmp"
  local start=$EPOCHREALTIME
  (cd "$scratch" && TMP="$scratch/tmp" ${TASKSET:-} "$1" T -auto </dev/null >/dev/null 2>&1) || echo "apply of $1 failed" >&2
  echo "$EPOCHREALTIME - $start" | bc
}

echo "| pair | deflate s | LZMA s | LZMA / deflate |"
echo "|---|---|---|---|"
for name in "${names[@]}"; do
  for step in v1-v2 v2-v3; do
    from=${step%-*} to=${step#*-}
    [ -d "$corpus/$name/$to" ] || continue
    d="$patches/$name.$step.deflate" l="$patches/$name.$step.lzma"
    [ -x "$d" ] || "$QLBUILD" --old "$corpus/$name/$from" --new "$corpus/$name/$to" -o "$d" --codec deflate \
      --no-confirmation --force >/dev/null 2>&1
    [ -x "$l" ] || "$repack" "$d" "$l" lzma >/dev/null
    td="" tl=""
    for ((r = 0; r < runs; r++)); do
      td+=" $(apply_once "$d" "$corpus/$name/$from")"
      tl+=" $(apply_once "$l" "$corpus/$name/$from")"
    done
    md=$(echo "$td" | median) ml=$(echo "$tl" | median)
    echo "| $name $step | $md | $ml | $(echo "scale=2; $ml / $md" | bc) |"
  done
done
rm -rf "$scratch"
