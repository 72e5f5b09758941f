#!/usr/bin/env bash
# Side-by-side benchmark of qlbuild/qlpatch (LZMA payload, and raw deflate
# with --codec deflate) against bsdiff/bspatch, xdelta3, zstd --patch-from
# and HDiffPatch's hdiffz/hpatchz on real package updates.
#
# Usage: bench/compare.sh [CORPUS_DIR] [NAME...]
#   CORPUS_DIR  holds NAME/v1, NAME/v2 (and NAME/v3) trees (default ../shared/bench/corpus
#               beside the repository; QL_BENCH_DIR names another ../shared/bench)
#   NAME...     only these package sets (default: all of them)
#
# Environment:
#   QLBUILD       the qlbuild to measure (default build-perf/qlbuild, else build/qlbuild)
#   BENCH_TOOLS   which measurements to run (default "ql qldeflate copy bsdiff
#                 xdelta3 zstd hdiffz"; hdiffz runs on the whole tree, in its
#                 directory mode, -m-6 -SD -c-zlib-9)
#   HDIFFZ_DIR    where hdiffz and hpatchz are (default ../shared/bench/anchors)
#   BENCH_OUT     directory that keeps the measurements (default /tmp/qlbench);
#                 a tool that is not re-run keeps its earlier figures there, so
#                 the slow comparison tools need to run only once
#   BENCH_TIMEOUT seconds one comparison-tool command may take (default 1200)
#   BENCH_JOBS    package sets measured at the same time (default 1)
#   BENCH_RESULTS where the Markdown table goes (default bench/RESULTS.md)
#
# Each pair is v1->v2 and, for three-version sets, v2->v3; a three-version set
# also gets a "chain" patch (v1 and v2 -> v3) applied to v1. qlbuild makes one
# patch for the whole tree and the real applier applies it to a scratch copy
# of the old tree; the result is compared byte for byte with the new tree.
# The other tools are per-file: they are run on every changed file and their
# sizes and times are summed over the tree, their peak memory is the largest
# of any one file. Every result they produce is checked with cmp too.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bench_dir=${QL_BENCH_DIR:-$root/../shared/bench}
corpus=${1:-$bench_dir/corpus}
shift || true
names=("$@")
if [ -z "${QLBUILD:-}" ]; then
  QLBUILD=$root/build-perf/qlbuild
  [ -x "$QLBUILD" ] || QLBUILD=$root/build/qlbuild
fi
QLBUILD=$(readlink -f "$QLBUILD")
tools=${BENCH_TOOLS:-"ql qldeflate copy bsdiff xdelta3 zstd hdiffz"}
hdiff_dir=${HDIFFZ_DIR:-$bench_dir/anchors}
out=${BENCH_OUT:-/tmp/qlbench}
timeout_s=${BENCH_TIMEOUT:-1200}
jobs=${BENCH_JOBS:-1}
results=${BENCH_RESULTS:-$here/RESULTS.md}
stub=$(dirname "$QLBUILD")/qlpatch
mkdir -p "$out"

# Only the tools of the measurements asked for need to be there.
needed=(/usr/bin/time cmp bc)
[[ " $tools " == *" bsdiff "* ]] && needed+=(bsdiff bspatch)
[[ " $tools " == *" xdelta3 "* ]] && needed+=(xdelta3)
[[ " $tools " == *" zstd "* ]] && needed+=(zstd)
[[ " $tools " == *" hdiffz "* ]] && needed+=("$hdiff_dir/hdiffz" "$hdiff_dir/hpatchz")
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 2; }
done
[ -x "$QLBUILD" ] && [ -x "$stub" ] || { echo "compare.sh: no qlbuild/qlpatch at $QLBUILD" >&2; exit 2; }

if [ ${#names[@]} -eq 0 ]; then
  for d in "$corpus"/*/; do
    [ -d "$d/v1" ] && [ -d "$d/v2" ] && names+=("$(basename "$d")")
  done
fi

# The applier takes DOS 8.3 path components only, so every scratch
# directory has a short name.
scratch() { mktemp -d /tmp/qlXXXXXX; }

# "seconds kilobytes" of one command, or "timeout"/"fail".
measure() {
  local record=$1; shift
  timeout "$timeout_s" /usr/bin/time -f '%e %M' -o "$record" "$@" </dev/null >/dev/null 2>&1
  local status=$?
  if [ $status -eq 0 ]; then
    precise "$record" "$@"
    return 0
  fi
  [ $status -eq 124 ] && echo timeout >"$record" || echo "fail$status" >"$record"
  return 1
}

# GNU time gives seconds to two decimals only, which says nothing about the
# many small files of a tree. A command that took under a second is run once
# more, without the wrappers, and timed to the microsecond. Commands that
# cannot run twice (the applier) set NO_RERUN.
precise() {
  local record=$1; shift
  local seconds kilobytes
  read -r seconds kilobytes <"$record"
  [ -n "${NO_RERUN:-}" ] && return 0
  [ "$(echo "$seconds < 1" | bc)" = 1 ] || return 0
  local start=$EPOCHREALTIME
  "$@" </dev/null >/dev/null 2>&1
  local end=$EPOCHREALTIME
  echo "$(echo "$end - $start" | bc) $kilobytes" >"$record"
}

# Regular files of a tree, relative, sorted.
regular_files() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

# Whether tree $1 holds exactly the regular files of tree $2, byte for byte,
# the applier's backup folder aside.
same_tree() {
  local got=$1 want=$2
  diff <(regular_files "$got" | grep -v '^BACKUP/') <(regular_files "$want") >/dev/null || return 1
  while IFS= read -r f; do
    cmp -s "$got/$f" "$want/$f" || return 1
  done < <(regular_files "$want")
}

# One output line per measurement:
# pair files tool size buildS buildKB applyS applyKB status [applyAnonKB]
emit() { local IFS=$'\t'; printf '%s\n' "$*"; }

# QL_CODEC: the --codec to build with (empty: qlbuild's default, LZMA for
# the POSIX applier); the tool's name in the table follows it.
measure_ql() {
  local pair=$1 files=$2 new=$3 applyTo=$4; shift 4   # rest: old trees
  local name=qlbuild codec=()
  if [ -n "${QL_CODEC:-}" ]; then name=qlbuild-$QL_CODEC; codec=(--codec "$QL_CODEC"); fi
  local s; s=$(scratch)
  local olds=()
  for o in "$@"; do olds+=(--old "$o"); done
  echo "benchmark patch" >"$s/c.txt"
  local status=ok build apply size=0 anon=-
  if measure "$s/b" "$QLBUILD" "${olds[@]}" --new "$new" -o "$s/UPDATE.EXE" \
      --comment "$s/c.txt" --no-confirmation --force "${codec[@]}"; then
    size=$(( $(stat -c %s "$s/UPDATE.EXE") - $(stat -c %s "$stub") ))
    cp -a "$applyTo" "$s/T" && mkdir "$s/tmp"
    if (cd "$s" && TMP="$s/tmp" NO_RERUN=1 measure "$s/a" ./UPDATE.EXE T); then
      same_tree "$s/T" "$new" || status=mismatch
      local seconds kilobytes
      read -r seconds kilobytes <"$s/a"
      if [ "$(echo "$seconds < 1" | bc)" = 1 ]; then
        rm -rf "$s/T" "$s/tmp" && cp -a "$applyTo" "$s/T" && mkdir "$s/tmp"
        local start=$EPOCHREALTIME
        (cd "$s" && TMP="$s/tmp" ./UPDATE.EXE T </dev/null >/dev/null 2>&1)
        echo "$(echo "$EPOCHREALTIME - $start" | bc) $kilobytes" >"$s/a"
      fi
      # Mapped sources count in the RSS above; one more run tells the
      # anonymous peak apart.
      rm -rf "$s/T" "$s/tmp" && cp -a "$applyTo" "$s/T" && mkdir "$s/tmp"
      (cd "$s" && TMP="$s/tmp" "$here/anon_peak.py" "$s/anon" ./UPDATE.EXE T </dev/null >/dev/null 2>&1)
      read -r anon _ <"$s/anon" 2>/dev/null || anon=-
    else
      status="apply-$(cat "$s/a")"
    fi
  else
    status="build-$(cat "$s/b")"
  fi
  build=$(cat "$s/b" 2>/dev/null); apply=$(cat "$s/a" 2>/dev/null)
  emit "$pair" "$files" "$name" "$size" ${build:-- -} ${apply:-- -} "$status" "$anon"
  rm -rf "$s"
}

measure_copy() {
  local pair=$1 files=$2 new=$3
  local s; s=$(scratch)
  NO_RERUN=1 measure "$s/a" cp -a --reflink=never "$new" "$s/C"
  local seconds kilobytes
  read -r seconds kilobytes <"$s/a"
  rm -rf "$s/C"
  local start=$EPOCHREALTIME
  cp -a --reflink=never "$new" "$s/C"
  echo "$(echo "$EPOCHREALTIME - $start" | bc) $kilobytes" >"$s/a"
  emit "$pair" "$files" "copy-new-tree" - - - $(cat "$s/a") ok
  rm -rf "$s"
}

# hdiffz on the whole tree (its directory mode), hpatchz applying it to a
# copy of the old tree; symbolic links are left out of what it writes, so
# the check compares regular files.
measure_hdiff_tree() {
  local pair=$1 files=$2 old=$3 new=$4
  local s; s=$(scratch)
  local status=ok size=- build=- apply=-
  if measure "$s/b" "$hdiff_dir/hdiffz" -m-6 -SD -c-zlib-9 "$old" "$new" "$s/p"; then
    size=$(stat -c %s "$s/p")
    if NO_RERUN=1 measure "$s/a" "$hdiff_dir/hpatchz" "$old" "$s/p" "$s/R"; then
      same_tree "$s/R" "$new" || status=mismatch
    else
      status="apply-$(cat "$s/a")"
    fi
  else
    status="build-$(cat "$s/b")"
  fi
  build=$(cat "$s/b" 2>/dev/null); apply=$(cat "$s/a" 2>/dev/null)
  emit "$pair" "$files" hdiffz "$size" ${build:-- -} ${apply:-- -} "$status"
  rm -rf "$s"
}

# Per-file tools: $tool, then the changed-file list.
measure_per_file() {
  local pair=$1 files=$2 old=$3 new=$4 tool=$5 list=$6
  local s; s=$(scratch)
  local size=0 bs=0 bk=0 as=0 ak=0 status=ok f
  while IFS= read -r f; do
    local o="$old/$f" n="$new/$f" p="$s/p" r="$s/r"
    rm -f "$p" "$r"
    case $tool in
      bsdiff) measure "$s/b" bsdiff "$o" "$n" "$p" && measure "$s/a" bspatch "$o" "$r" "$p" ;;
      xdelta3) measure "$s/b" xdelta3 -9 -D -R -e -f -s "$o" "$n" "$p" && measure "$s/a" xdelta3 -D -R -d -f -s "$o" "$p" "$r" ;;
      zstd) measure "$s/b" zstd -q -f -19 --long=31 --patch-from="$o" "$n" -o "$p" &&
              measure "$s/a" zstd -q -f -d --long=31 --patch-from="$o" "$p" -o "$r" ;;
    esac
    if [ $? -ne 0 ]; then
      local why; why=$(cat "$s/b")
      [ "$why" = timeout ] || [[ "$why" == fail* ]] || why=$(cat "$s/a")
      status="$why"
      break
    fi
    cmp -s "$r" "$n" || { status=mismatch; break; }
    size=$((size + $(stat -c %s "$p")))
    read -r t k <"$s/b"; bs=$(echo "$bs + $t" | bc); [ "$k" -gt "$bk" ] && bk=$k
    read -r t k <"$s/a"; as=$(echo "$as + $t" | bc); [ "$k" -gt "$ak" ] && ak=$k
  done <"$list"
  if [ "$status" = ok ]; then
    emit "$pair" "$files" "$tool" "$size" "$bs" "$bk" "$as" "$ak" ok
  else
    emit "$pair" "$files" "$tool" - - - - - "$status"
  fi
  rm -rf "$s"
}

# Measures one pair (or chain) into $out/<pair>.<tool>.tsv.
measure_pair() {
  local name=$1 from=$2 to=$3 chain=${4:-}
  local old="$corpus/$name/$from" new="$corpus/$name/$to"
  local pair="$name $from-$to"
  local key="$name.$from-$to"
  local list; list=$(mktemp)
  # Changed files: in both trees with different content. Files that only
  # the new tree has are in qlbuild's patch but not in the per-file figures.
  comm -12 <(regular_files "$old") <(regular_files "$new") | while IFS= read -r f; do
    cmp -s "$old/$f" "$new/$f" || printf '%s\n' "$f"
  done >"$list"
  local changed added
  changed=$(wc -l <"$list")
  added=$(comm -13 <(regular_files "$old") <(regular_files "$new") | wc -l)
  local files="$changed"
  [ "$added" -gt 0 ] && files="$changed+${added}new"
  if [ -n "$chain" ]; then
    pair="$name v1+v2-$to (chain, applied to v1)"
    key="$name.chain"
    [[ " $tools " == *" ql "* ]] &&
      measure_ql "$pair" "-" "$new" "$corpus/$name/v1" "$corpus/$name/v1" "$corpus/$name/v2" >"$out/$key.ql.tsv"
    [[ " $tools " == *" qldeflate "* ]] &&
      QL_CODEC=deflate measure_ql "$pair" "-" "$new" "$corpus/$name/v1" "$corpus/$name/v1" "$corpus/$name/v2" \
        >"$out/$key.qldeflate.tsv"
    rm -f "$list"
    return
  fi
  for tool in $tools; do
    case $tool in
      ql) measure_ql "$pair" "$files" "$new" "$old" "$old" >"$out/$key.ql.tsv" ;;
      qldeflate) QL_CODEC=deflate measure_ql "$pair" "$files" "$new" "$old" "$old" >"$out/$key.qldeflate.tsv" ;;
      hdiffz) measure_hdiff_tree "$pair" "$files" "$old" "$new" >"$out/$key.hdiffz.tsv" ;;
      copy) measure_copy "$pair" "$files" "$new" >"$out/$key.copy.tsv" ;;
      bsdiff | xdelta3 | zstd) measure_per_file "$pair" "$files" "$old" "$new" "$tool" "$list" >"$out/$key.$tool.tsv" ;;
    esac
    echo "compare.sh: $pair $tool: $(cut -f4- "$out/$key.$tool.tsv" 2>/dev/null | tr '\t' ' ')" >&2
  done
  rm -f "$list"
}

measure_set() {
  local name=$1
  measure_pair "$name" v1 v2
  if [ -d "$corpus/$name/v3" ]; then
    measure_pair "$name" v2 v3
    measure_pair "$name" v2 v3 chain
  fi
}

running=0
for name in "${names[@]}"; do
  measure_set "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

# The table: every figure with its ratio to qlbuild's figure of the same pair.
python3 - "$out" "$results" "$(nproc)" "$(stat -c %s "$stub")" "$timeout_s" "$jobs" "${names[@]}" <<'EOF'
import sys, os, glob, datetime, collections
out, results, cores, stub, timeout_s, jobs = sys.argv[1:7]
names = sys.argv[7:]
order = ["qlbuild", "qlbuild-deflate", "hdiffz", "bsdiff", "xdelta3", "zstd", "copy-new-tree"]
rows = collections.OrderedDict()
for path in sorted(glob.glob(os.path.join(out, "*.tsv"))):
    if os.path.basename(path).split(".")[0] not in names:
        continue
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) in (9, 10):
            rows.setdefault(f[0], {})[f[2]] = f + ["-"] * (10 - len(f))

def num(v):
    try:
        return float(v)
    except ValueError:
        return None

def cell(v, base, fmt):
    x, b = num(v), num(base)
    if x is None:
        return v
    text = fmt(x)
    if b is not None and b > 0:
        text += " (%.2fx)" % (x / b)
    return text

size = lambda x: "{:,}".format(int(x))
secs = lambda x: "%.3f" % x
mem = lambda x: "%.1f" % (x / 1024)

head = ("| pair | changed files | tool | patch bytes | build s | build MB | apply s | apply MB | apply anon MB | check |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n")
lines = []
for pair, tools in rows.items():
    q = tools.get("qlbuild", [""] * 10)
    for tool in order:
        if tool not in tools:
            continue
        f = tools[tool]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            pair, f[1], tool,
            cell(f[3], q[3], size), cell(f[4], q[4], secs), cell(f[5], q[5], mem),
            cell(f[6], q[6], secs), cell(f[7], q[7], mem), cell(f[9], q[9], mem), f[8]))
table = head + "\n".join(lines) + "\n"
print(table)
with open(results, "w") as r:
    r.write("# Benchmark results\n\n")
    r.write("Measured %s on a machine with `nproc` = %s, by `bench/compare.sh` "
            "(%s package set(s) measured at a time).\n\n" % (datetime.date.today().isoformat(), cores, jobs))
    r.write("- qlbuild's figures are for one patch of the whole tree; its patch bytes are the\n"
            "  payload, i.e. the UPDATE.EXE minus the %s-byte applier stub that every patch\n"
            "  carries. Apply is the real applier run on a scratch copy of the old tree\n"
            "  (inflating, staging every file, backing up and renaming), checked byte for byte.\n" % stub)
    r.write("- bsdiff, xdelta3 (-9) and zstd (-19 --long=31 --patch-from) work per file: their\n"
            "  figures are summed over the changed files of the tree (sizes, times) or are the\n"
            "  largest of any one file (peak memory); new files are not in their sums.\n")
    r.write("- copy-new-tree is `cp -a --reflink=never` of the new tree (a real byte copy), the yardstick for apply time.\n")
    r.write("- apply MB is the peak RSS (GNU time). The applier maps its larger sources read-only, and\n"
            "  those page-cache pages count in it; apply anon MB is its anonymous peak alone\n"
            "  (RssAnon, sampled every millisecond by bench/anon_peak.py in one more run).\n")
    r.write("- Ratios in brackets are the figure divided by qlbuild's for the same pair.\n")
    r.write("  \"timeout\" means one command ran longer than %s s and was stopped.\n\n" % timeout_s)
    r.write(table)
EOF
