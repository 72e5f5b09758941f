#!/usr/bin/env bash
# Apply time of patches, and of one patch's payload behind other stubs, in
# turns: every round applies each of them once, on a fresh copy of the old
# tree, and checks the result against the new tree. A stub named beside a
# patch takes that patch's payload (and extension block) behind it, so that
# two appliers are timed on the very same payload.
#
# Usage: bench/apply_turns.sh OLD_TREE NEW_TREE LABEL=PATCH[@STUB] ...
# Environment: ROUNDS (default 11), CPUS (a taskset list; default: no
# pinning), WORK (scratch folder; default a new one under /tmp).
# Prints, for each label, the median wall time in milliseconds, its ratio
# over the first label's, and every round's time.
set -euo pipefail
old=$(readlink -f "$1")
new=$(readlink -f "$2")
shift 2
rounds=${ROUNDS:-11}
work=${WORK:-$(mktemp -d /tmp/qlturnsXXXXXX)}
trap 'rm -rf "$work"' EXIT
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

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
  labels+=("$label")
  programs+=("$program")
done

declare -A times
for ((round = 0; round < rounds; ++round)); do
  for k in "${!programs[@]}"; do
    rm -rf "$work/site" "$work/tmp" && cp -r "$old" "$work/site" && mkdir "$work/tmp"
    start=$(date +%s%N)
    TMP=$work/tmp "${pin[@]}" "${programs[$k]}" "$work/site" -auto >/dev/null 2>&1 ||
      { echo "apply_turns.sh: ${labels[$k]} failed" >&2; exit 1; }
    end=$(date +%s%N)
    diff -r -x BACKUP "$work/site" "$new" >/dev/null ||
      { echo "apply_turns.sh: ${labels[$k]} made another tree" >&2; exit 1; }
    times[$k]+="$(((end - start) / 1000000)) "
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
first=$(echo "${times[0]}" | median)
for k in "${!programs[@]}"; do
  m=$(echo "${times[$k]}" | median)
  printf '%s: %s ms, %s x; rounds %s\n' "${labels[$k]}" "$m" "$(echo "scale=3; $m / $first" | bc)" "${times[$k]}"
done
