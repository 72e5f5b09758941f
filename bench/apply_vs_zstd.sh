#!/usr/bin/env bash
# Apply time of qlpatch against `zstd -d --patch-from` measured at the same
# moment: on a shared machine the load changes from minute to minute, and
# compare.sh runs each tool at another time. The two are run in turn, RUNS
# times each, and the medians are compared.
#
# Usage: bench/apply_vs_zstd.sh PATCH OLD_TREE NEW_TREE [VIA_TREE]
#   PATCH     a patch file made by qlbuild from OLD_TREE to NEW_TREE
#   VIA_TREE  for a chain patch (qlbuild --old OLD --old VIA --new NEW),
#             applied to OLD_TREE: zstd then takes two steps per file,
#             OLD -> VIA -> NEW, and both count
# Environment: RUNS (default 5), ZSTD_PATCHES (a directory that keeps the
# zstd patches between calls; default a temporary one).
#
# zstd works per file as in compare.sh (-19 --long=31, the changed files
# only, one process per file, each run timed as the sum over the files);
# qlpatch applies the whole patch to a scratch copy of OLD_TREE, fsync and
# all, and its result is compared with NEW_TREE. Prints one line:
#   qlpatch SECONDS zstd SECONDS ratio QL/ZSTD
set -euo pipefail
patch=$(readlink -f "$1")
old=$(readlink -f "$2")
new=$(readlink -f "$3")
via=${4:+$(readlink -f "$4")}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/qlXXXXXX)
trap 'rm -rf "$work"' EXIT
zp=${ZSTD_PATCHES:-$work/zstd}
mkdir -p "$zp"

# The changed files and their zstd patches, numbered in file order; a
# chain has one patch per step ("i.zst" from OLD, "i.via.zst" on from VIA).
if [ ! -s "$zp/files" ]; then
  : >"$zp/files"
  i=0
  while IFS= read -r f; do
    [ -f "$new/$f" ] && ! cmp -s "$old/$f" "$new/$f" || continue
    i=$((i + 1))
    if [ -n "$via" ]; then
      zstd -q -f -19 --long=31 --patch-from="$old/$f" "$via/$f" -o "$zp/$i.zst" 2>/dev/null
      zstd -q -f -19 --long=31 --patch-from="$via/$f" "$new/$f" -o "$zp/$i.via.zst" 2>/dev/null
    else
      zstd -q -f -19 --long=31 --patch-from="$old/$f" "$new/$f" -o "$zp/$i.zst" 2>/dev/null
    fi
    printf '%s\t%s\n' "$i" "$f" >>"$zp/files"
  done < <(cd "$old" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
fi

zstd_run() {
  local start=$EPOCHREALTIME i f
  while IFS=$'\t' read -r i f; do
    zstd -q -f -d --long=31 --patch-from="$old/$f" "$zp/$i.zst" -o "$work/out"
    if [ -n "$via" ]; then
      zstd -q -f -d --long=31 --patch-from="$work/out" "$zp/$i.via.zst" -o "$work/out2"
    fi
  done <"$zp/files"
  echo "$EPOCHREALTIME - $start" | bc
}

ql_run() {
  rm -rf "$work/T" "$work/tmp"
  cp -a "$old" "$work/T"
  mkdir "$work/tmp"
  cp "$patch" "$work/UPDATE.EXE"
  local start=$EPOCHREALTIME
  (cd "$work" && TMP="$work/tmp" ./UPDATE.EXE T </dev/null >/dev/null 2>&1) || { echo "the apply failed" >&2; exit 1; }
  local seconds; seconds=$(echo "$EPOCHREALTIME - $start" | bc)
  diff -rq -x BACKUP --no-dereference "$work/T" "$new" >/dev/null || { echo "the applied tree differs" >&2; exit 1; }
  echo "$seconds"
}

ql=() zs=()
for _ in $(seq "$runs"); do
  ql+=("$(ql_run)")
  zs+=("$(zstd_run)")
done
python3 - "${ql[*]}" "${zs[*]}" <<'EOF'
import statistics, sys
ql = statistics.median(float(x) for x in sys.argv[1].split())
zs = statistics.median(float(x) for x in sys.argv[2].split())
print("qlpatch %.3f zstd %.3f ratio %.2f" % (ql, zs, ql / zs))
EOF
