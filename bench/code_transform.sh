#!/usr/bin/env bash
# Executables diffed as code: each main file alone, and optionally each
# whole tree, patched by qlbuild with and without the reference transform
# (--no-code-transform), against bsdiff and HDiffPatch (hdiffz -m-6 -SD with
# zlib and with LZMA2), measured side by side in one run; then the apply
# time of both patches in paired runs (alternating, APPLY_RUNS each) and the
# anonymous memory of the applier with the transform.
#
# Usage: bench/code_transform.sh [CORPUS_DIR] [NAME:FILE:FROM:TO ...]
#   FILE relative to the version's tree, FROM and TO version directories
#   (v1, v2, v3); default: the main files of the corpus' executables.
# Environment: QLBUILD (default build/qlbuild), HDIFFZ_DIR (default
# /work/shared/bench/anchors), BSDIFF_MAX (largest new file bsdiff is run
# on; default 100000000), APPLY_RUNS (default 5), TREES=1 to measure the
# whole trees as well.
# Prints Markdown tables.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
corpus=${1:-/work/corpus}
shift || true
QLBUILD=$(readlink -f "${QLBUILD:-$(dirname "$here")/build/qlbuild}")
stub=$(dirname "$QLBUILD")/qlpatch
stubSize=$(stat -c %s "$stub")
hdiff=${HDIFFZ_DIR:-/work/shared/bench/anchors}/hdiffz
bsdiff_max=${BSDIFF_MAX:-100000000}
runs=${APPLY_RUNS:-5}
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(
  zlib:lib/x86_64-linux-gnu/libz.so.1.2.13:v1:v2
  libc6:lib/x86_64-linux-gnu/libc.so.6:v1:v2
  libssl3:usr/lib/x86_64-linux-gnu/libcrypto.so.3:v1:v2
  libssl3:usr/lib/x86_64-linux-gnu/libcrypto.so.3:v2:v3
  libreoffice:usr/lib/libreoffice/program/libmergedlo.so:v1:v2
  openjdk17:usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so:v1:v2
  chromium:usr/lib/chromium/chromium:v1:v2
  rollup-pe:package/rollup.win32-x64-msvc.node:v1:v2
  lcss-pe:package/lightningcss.win32-x64-msvc.node:v1:v2)

work=$(mktemp -d /tmp/qlctXXXXXX)
trap 'rm -rf "$work"' EXIT

# Seconds and peak kilobytes of a command, as "S KB".
timed() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 && cat "$work/time" || echo "fail fail"; }

# Runs a patch on a fresh copy of the old tree and checks the result.
apply_once() {
  local patch=$1 old=$2 new=$3 start end
  rm -rf "$work/site" "$work/tmp" && cp -r "$old" "$work/site" && mkdir -p "$work/tmp"
  start=$(date +%s.%N)
  TMP=$work/tmp "$patch" "$work/site" -auto >/dev/null 2>&1 || { echo fail; return; }
  end=$(date +%s.%N)
  diff -r -x BACKUP "$work/site" "$new" >/dev/null 2>&1 || { echo wrong; return; }
  echo "$end - $start" | bc
}

# Paired runs, alternating, of the two patches; the medians.
apply_pair() {
  local before=$1 after=$2 old=$3 new=$4 a=() b=()
  for ((k = 0; k < runs; ++k)); do
    a+=("$(apply_once "$before" "$old" "$new")")
    b+=("$(apply_once "$after" "$old" "$new")")
  done
  local ma mb
  ma=$(printf '%s\n' "${a[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  mb=$(printf '%s\n' "${b[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  echo "$ma $mb"
}

anon_of() {
  local patch=$1 old=$2
  rm -rf "$work/site" "$work/tmp" && cp -r "$old" "$work/site" && mkdir -p "$work/tmp"
  TMP=$work/tmp python3 "$here/anon_peak.py" "$work/anon" "$patch" "$work/site" -auto >/dev/null 2>&1
  cut -d' ' -f1 "$work/anon"
}

# Both patches of one old and new tree, and the line of figures about them.
measure() {
  local label=$1 old=$2 new=$3 newFile=$4 oldFile=$5
  local tb ta before after bs=- hz=- hl=- apply anon
  rm -f "$work/B" "$work/HZ" "$work/HL"
  tb=$(timed "$QLBUILD" --old "$old" --new "$new" -o "$work/P0" --force --no-code-transform)
  ta=$(timed "$QLBUILD" --old "$old" --new "$new" -o "$work/P1" --force)
  before=$(($(stat -c %s "$work/P0") - stubSize))
  after=$(($(stat -c %s "$work/P1") - stubSize))
  if [ -n "$newFile" ]; then
    if [ "$(stat -c %s "$newFile")" -le "$bsdiff_max" ] && bsdiff "$oldFile" "$newFile" "$work/B" 2>/dev/null; then
      bs=$(stat -c %s "$work/B")
    fi
    "$hdiff" -m-6 -SD -c-zlib-9 "$oldFile" "$newFile" "$work/HZ" >/dev/null 2>&1 && hz=$(stat -c %s "$work/HZ")
    "$hdiff" -m-6 -SD -c-lzma2-9-16m "$oldFile" "$newFile" "$work/HL" >/dev/null 2>&1 && hl=$(stat -c %s "$work/HL")
  else
    "$hdiff" -m-6 -SD -c-zlib-9 "$old" "$new" "$work/HZ" >/dev/null 2>&1 && hz=$(stat -c %s "$work/HZ")
    "$hdiff" -m-6 -SD -c-lzma2-9-16m "$old" "$new" "$work/HL" >/dev/null 2>&1 && hl=$(stat -c %s "$work/HL")
  fi
  apply=$(apply_pair "$work/P0" "$work/P1" "$old" "$new")
  anon=$(anon_of "$work/P1" "$old")
  local refs
  refs=$("$QLBUILD" --list --json "$work/P1" | grep -c '"referencesCorrected"')
  echo "| $label | $bs | $hz | $hl | $before | $after | $(ratio "$after" "$bs") | $(ratio "$after" "$hl") | $(ratio "$after" "$before") | $tb | $ta | $apply | $anon | $refs |"
}

ratio() { [[ $2 =~ ^[0-9]+$ ]] && echo "scale=3; $1 / $2" | bc || echo -; }

echo "| file | bsdiff | hdiffz zlib | hdiffz LZMA2 | ours before | ours after | after / bsdiff | after / hdiffz LZMA2 | after / before | build before (s KB) | build after (s KB) | apply before, after (s) | anon KB after | steps with transform |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for pair in "${pairs[@]}"; do
  IFS=: read -r name file from to <<<"$pair"
  [ -f "$corpus/$name/$to/$file" ] || continue
  mkdir -p "$work/o" "$work/n" && rm -rf "$work/o"/* "$work/n"/*
  cp "$corpus/$name/$from/$file" "$work/o/F" && cp "$corpus/$name/$to/$file" "$work/n/F"
  measure "$name $from-$to $(basename "$file")" "$work/o" "$work/n" "$work/n/F" "$work/o/F"
done
if [ "${TREES:-0}" = 1 ]; then
  done_trees=()
  for pair in "${pairs[@]}"; do
    IFS=: read -r name file from to <<<"$pair"
    [[ " ${done_trees[*]} " == *" $name $from-$to "* ]] && continue
    done_trees+=("$name $from-$to")
    [ -d "$corpus/$name/$to" ] || continue
    measure "$name $from-$to (tree)" "$corpus/$name/$from" "$corpus/$name/$to" "" ""
  done
fi
