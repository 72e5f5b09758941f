#!/usr/bin/env bash
# Apply time of patches, and of one patch's payload behind other stubs, in
# turns: every round applies each of them once, on a fresh copy of the old
# tree, and checks the result against the new tree. A stub named beside a
# patch takes that patch's payload (and extension block) behind it, so that
# two appliers are timed on the very same payload. A Windows program (a
# PE file, "MZ" in front) runs under Wine through scripts/wine-run, with one
# wineserver kept for the whole run so that each apply pays Wine's process
# start but not the server's; a tiny patch under the same launcher shows
# what that start costs. The prefix is the bench's own (QL_WINEPREFIX,
# default build-win/wineprefix-bench): the server it stops at the end
# serves no test run.
#
# Usage: bench/apply_turns.sh OLD_TREE NEW_TREE LABEL=PATCH[@STUB] ...
# Environment: ROUNDS (default 11), CPUS (a taskset list; default: no
# pinning), WORK (scratch folder; default a new one under /tmp).
# Prints, for each label, the median wall time in milliseconds, its ratio
# over the first label's median, the median of the per-round ratios over
# the first label's time in the same round ("paired"), and every round's
# time.
set -euo pipefail
old=$(readlink -f "$1")
new=$(readlink -f "$2")
shift 2
rounds=${ROUNDS:-11}
work=${WORK:-$(mktemp -d /tmp/qlturnsXXXXXX)}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine_run=$repo/scripts/wine-run
export QL_WINEPREFIX=${QL_WINEPREFIX:-$repo/build-win/wineprefix-bench}
wine_started=
cleanup() {
  if [ -n "$wine_started" ]; then "$wine_run" --stop; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The trailer's first four bytes are the payload length, trailer included;
# a tagged header (integrity record at header offset 10) also names the
# extension block in front of it (4 bytes at header offset 30).
payload_bytes() {
  local patch=$1 payload header extension=0
  payload=$(tail -c 8 "$patch" | head -c 4 | od -An -tu4 | tr -d ' ')
  header=$(($(stat -c %s "$patch") - payload))
  if [ "$(od -An -c -j $((header + 10)) -N 4 "$patch" | tr -d ' ')" = QLIR ]; then
    extension=$(od -An -tu4 -j $((header + 30)) -N 4 "$patch" | tr -d ' ')
  fi
  echo $((payload + extension))
}

# How a program runs: under Wine when it is a Windows one.
launchers=()
add_launcher() {
  local launcher=
  if [ "$(head -c 2 "$1")" = MZ ]; then
    if [ -z "$wine_started" ]; then "$wine_run" --start && wine_started=1; fi
    launcher=$wine_run
  fi
  launchers+=("$launcher")
}

labels=()
programs=()
for entry in "$@"; do
  label=${entry%%=*}
  given=${entry#*=}
  patch=${given%@*}
  program="$work/${#labels[@]}.exe"
  if [ "$given" != "$patch" ]; then
    cp "${given#*@}" "$program"
    tail -c "$(payload_bytes "$patch")" "$patch" >>"$program"
  else
    cp "$patch" "$program"
  fi
  chmod +x "$program"
  add_launcher "$program"
  labels+=("$label")
  programs+=("$program")
done

declare -A times
for ((round = 0; round < rounds; ++round)); do
  for k in "${!programs[@]}"; do
    rm -rf "$work/site" "$work/tmp" && cp -r "$old" "$work/site" && mkdir "$work/tmp"
    start=$(date +%s%N)
    run=("${programs[$k]}")
    [ -n "${launchers[$k]}" ] && run=("${launchers[$k]}" "${programs[$k]}")
    TMP=$work/tmp "${pin[@]}" "${run[@]}" "$work/site" -auto </dev/null >/dev/null 2>&1 ||
      { echo "apply_turns.sh: ${labels[$k]} failed" >&2; exit 1; }
    end=$(date +%s%N)
    diff -r -x BACKUP "$work/site" "$new" >/dev/null ||
      { echo "apply_turns.sh: ${labels[$k]} made another tree" >&2; exit 1; }
    times[$k]+="$(((end - start) / 1000000)) "
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Each round's time over the first label's in the same round.
round_ratios() {
  paste -d ' ' <(echo "$1" | tr ' ' '\n' | grep .) <(echo "$2" | tr ' ' '\n' | grep .) |
    awk '{printf "%.4f ", ($2 > 0 ? $1 / $2 : 1)}'
}
first=$(echo "${times[0]}" | median)
for k in "${!programs[@]}"; do
  m=$(echo "${times[$k]}" | median)
  paired=$(round_ratios "${times[$k]}" "${times[0]}" | median)
  printf '%s: %s ms, %s x, paired %.3f x; rounds %s\n' "${labels[$k]}" "$m" "$(echo "scale=3; $m / $first" | bc)" \
    "$paired" "${times[$k]}"
done
