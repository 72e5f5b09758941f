# Sourced by the benchmark scripts: timed CMD... prints "wall cpu peakKB"
# of one run of CMD under GNU time (cpu is user + system seconds), or
# "fail" when it does not succeed.
timed() {
  local record; record=$(mktemp)
  if /usr/bin/time -f '%e %U %S %M' -o "$record" "$@" </dev/null >/dev/null 2>&1; then
    read -r wall user sys kb <"$record"
    echo "$wall $(echo "$user + $sys" | bc) $kb"
  else
    echo fail
  fi
  rm -f "$record"
}
