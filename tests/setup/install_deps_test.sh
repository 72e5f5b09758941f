#!/usr/bin/env bash
# scripts/install-deps against a fake dpkg-query, id and apt-get on PATH: it
# installs what is missing as root, names the command to others, stays quiet
# when nothing is missing, and a configure with a package missing stops with
# its message.
#
#   install_deps_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
script=$source_dir/scripts/install-deps
scratch=$(mktemp -d /tmp/qldeps.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

# dpkg-query knows every package but those in FAKE_MISSING; id -u says
# FAKE_UID; apt-get only writes down how it was called.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
known=1
for argument; do
  case "$argument" in -*) continue ;; esac
  if [[ " $FAKE_MISSING " == *" $argument "* ]]; then known=0; continue; fi
  echo "$argument installed"
done
[ $known -eq 1 ]
FAKE
cat >"$scratch/bin/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$scratch/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
FAKE
chmod +x "$scratch/bin/"*

fail() {
  echo "FAIL $case_name: $*"
  failures=$((failures + 1))
}

# Runs the script as user FAKE_UID with FAKE_MISSING absent; leaves the exit
# status in $status, standard error in $errors and the apt-get calls in $calls.
run_script() {
  local uid=$1 missing=$2
  shift 2
  : >"$scratch/log"
  errors=$(PATH="$scratch/bin:$PATH" FAKE_UID=$uid FAKE_MISSING=$missing FAKE_LOG="$scratch/log" \
    "$script" "$@" 2>&1 >/dev/null)
  status=$?
  calls=$(cat "$scratch/log")
}

case_name=nothing_missing_does_nothing
run_script 0 ""
[ $status -eq 0 ] || fail "exit status $status"
[ -z "$errors" ] || fail "printed: $errors"
[ -z "$calls" ] || fail "ran: $calls"

case_name=root_installs_only_what_is_missing
run_script 0 "libgtest-dev cmake"
[ $status -eq 0 ] || fail "exit status $status: $errors"
[[ "$calls" == *"apt-get install "*" cmake libgtest-dev"* ]] || fail "ran: $calls"
[ "$(grep -c install <<<"$calls")" -eq 1 ] || fail "ran: $calls"

case_name=other_user_is_told_the_command
run_script 1000 "libdivsufsort-dev"
[ $status -ne 0 ] || fail "exit status 0"
grep -qx "  sudo apt-get install --no-install-recommends libdivsufsort-dev" <<<"$errors" ||
  fail "printed: $errors"
[ -z "$calls" ] || fail "ran: $calls"

case_name=check_only_tells_even_as_root
run_script 0 "zlib1g-dev" --check
[ $status -ne 0 ] || fail "exit status 0"
grep -q "apt-get install --no-install-recommends zlib1g-dev" <<<"$errors" || fail "printed: $errors"
[ -z "$calls" ] || fail "ran: $calls"

case_name=list_names_every_package_once
listed=$("$script" --list)
[ -n "$listed" ] || fail "empty list"
[ -z "$(sort <<<"$listed" | uniq -d)" ] || fail "listed twice: $(sort <<<"$listed" | uniq -d)"

# The configuration stops before anything is looked for, with the
# script's message rather than CMake's own.
case_name=configure_stops_with_the_script_message
configured=$(PATH="$scratch/bin:$PATH" FAKE_UID=1000 FAKE_MISSING=libdivsufsort-dev \
  cmake -S "$source_dir" -B "$scratch/build" 2>&1)
[ $? -ne 0 ] || fail "configured"
grep -q "quillon needs these Debian packages: libdivsufsort-dev" <<<"$configured" ||
  fail "printed: $configured"
grep -q "sudo apt-get install --no-install-recommends libdivsufsort-dev" <<<"$configured" ||
  fail "printed: $configured"
! grep -qi "find_library\|could not find\|compiler identification" <<<"$configured" ||
  fail "CMake went on: $configured"

[ $failures -eq 0 ] && echo "install-deps: all cases pass"
exit $((failures > 0))
