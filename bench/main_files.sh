#!/usr/bin/env bash
# The main file of each pair (every changed file of 1 MB or more), each
# alone: qlbuild's payload (LZMA and raw deflate) against HDiffPatch's
# `hdiffz -m-6 -SD -c-zlib-9` and bsdiff, measured side by side in one run.
#
# Usage: bench/main_files.sh [CORPUS_DIR] [NAME...]
# Environment: QLBUILD (default build/qlbuild), HDIFFZ_DIR (default
# ../shared/bench/anchors beside the repository), BSDIFF_MAX (largest new file, in bytes, that
# bsdiff is run on; default 100000000: it takes some twenty minutes and
# 17 times the file's size in memory on chromium's 200 MB binary).
# Prints a Markdown table: pair, file, new size, then each tool's bytes and
# qlbuild LZMA's ratio to hdiffz and to bsdiff.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench_dir=${QL_BENCH_DIR:-$(dirname "$here")/../shared/bench}
corpus=${1:-$bench_dir/corpus}
shift || true
names=("$@")
QLBUILD=$(readlink -f "${QLBUILD:-$(dirname "$here")/build/qlbuild}")
stub=$(dirname "$QLBUILD")/qlpatch
hdiff=${HDIFFZ_DIR:-$bench_dir/anchors}/hdiffz
bsdiff_max=${BSDIFF_MAX:-100000000}
[ ${#names[@]} -gt 0 ] || names=(zlib libc6 libssl3 tzdata libreoffice openjdk17 chromium)

# qlbuild's payload for one file pair, alone in its trees.
ql_payload() {
  local old=$1 new=$2 codec=$3 s
  s=$(mktemp -d /tmp/qlmXXXXXX)
  mkdir -p "$s/o" "$s/n"
  cp "$old" "$s/o/F" && cp "$new" "$s/n/F"
  "$QLBUILD" --old "$s/o" --new "$s/n" -o "$s/U" --codec "$codec" --force >/dev/null 2>&1 &&
    echo $(( $(stat -c %s "$s/U") - $(stat -c %s "$stub") )) || echo fail
  rm -rf "$s"
}

echo "| pair | file | new bytes | qlbuild LZMA | qlbuild deflate | hdiffz | bsdiff | LZMA / hdiffz | LZMA / bsdiff |"
echo "|---|---|---|---|---|---|---|---|---|"
for name in "${names[@]}"; do
  for step in v1-v2 v2-v3; do
    from=${step%-*} to=${step#*-}
    [ -d "$corpus/$name/$to" ] || continue
    (cd "$corpus/$name/$to" && find . -type f -size +1000000c | sed 's|^\./||') | while IFS= read -r f; do
      old="$corpus/$name/$from/$f" new="$corpus/$name/$to/$f"
      [ -f "$old" ] && ! cmp -s "$old" "$new" || continue
      s=$(mktemp -d /tmp/qlmXXXXXX)
      lz=$(ql_payload "$old" "$new" lzma)
      de=$(ql_payload "$old" "$new" deflate)
      "$hdiff" -m-6 -SD -c-zlib-9 "$old" "$new" "$s/h" >/dev/null 2>&1 && hd=$(stat -c %s "$s/h") || hd=fail
      bs=-
      if [ "$(stat -c %s "$new")" -le "$bsdiff_max" ]; then
        bsdiff "$old" "$new" "$s/b" >/dev/null 2>&1 && bs=$(stat -c %s "$s/b") || bs=fail
      fi
      ratio() { [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ ]] && echo "scale=3; $1 / $2" | bc || echo -; }
      echo "| $name $step | $(basename "$f") | $(stat -c %s "$new") | $lz | $de | $hd | $bs | $(ratio "$lz" "$hd") | $(ratio "$lz" "$bs") |"
      rm -rf "$s"
    done
  done
done
