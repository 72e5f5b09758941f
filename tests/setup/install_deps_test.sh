#!/usr/bin/env bash
# scripts/install-deps against a fake dpkg-query, id, apt-cache and apt-get
# on PATH: it installs what is missing of the groups asked for as root, names
# the command to others, stays quiet when nothing is missing, adds a deb-src
# entry made from the machine's own apt sources when the DOS build's source
# packages cannot be fetched, and a configure with a package missing stops
# with its message.
#
#   install_deps_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
script=$source_dir/scripts/install-deps
scratch=$(mktemp -d /tmp/qldeps.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

# dpkg-query knows every package but those in FAKE_MISSING; id -u says
# FAKE_UID; apt-cache offers zlib's source unless FAKE_NO_SOURCE is set;
# apt-get only writes down how it was called.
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
cat >"$scratch/bin/apt-cache" <<'FAKE'
#!/bin/sh
[ "$1" = showsrc ] && [ -z "$FAKE_NO_SOURCE" ] && echo "Package: $2"
exit 0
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
    FAKE_NO_SOURCE=${FAKE_NO_SOURCE:-} QL_APT_ETC="$scratch/apt" QL_OS_RELEASE="$scratch/os-release" \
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
# apt waits for another apt's lock itself.
[[ "$calls" == *"apt-get install -o DPkg::Lock::Timeout="* ]] || fail "ran: $calls"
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

# The groups split the list: each package in exactly one, all of them
# together the whole list, and a POSIX-only build needs no DOS or Windows
# tool.
case_name=groups_partition_the_list
grouped=$(for group in $("$script" --groups); do "$script" --list "$group"; done | sort)
[ "$grouped" = "$(sort <<<"$listed")" ] || fail "groups: $grouped; list: $listed"
for tool in dosbox wine64 g++-mingw-w64-x86-64 clang; do
  ! grep -qx "$tool" <(PATH="$scratch/bin:$PATH" "$script" --list posix tests) ||
    fail "the POSIX set holds $tool"
done

case_name=posix_build_ignores_a_missing_dos_package
run_script 1000 "dosbox wine64" --check posix tests
[ $status -eq 0 ] || fail "exit status $status: $errors"
run_script 1000 "dosbox wine64" --check posix dos
[ $status -ne 0 ] || fail "exit status 0"
grep -q "apt-get install --no-install-recommends dosbox$" <<<"$errors" || fail "printed: $errors"

case_name=root_installs_the_groups_asked_for
run_script 0 "cmake dosbox wine64" posix dos
[[ "$calls" == *"apt-get install "*" cmake dosbox"* ]] || fail "ran: $calls"
[[ "$calls" != *wine64* ]] || fail "ran: $calls"

case_name=unknown_group_is_refused
run_script 0 "" posix dso
[ $status -eq 2 ] || fail "exit status $status"
grep -q "no group dso" <<<"$errors" || fail "printed: $errors"
[ -z "$calls" ] || fail "ran: $calls"

# The deb-src entry for `apt-get source` is the machine's own deb entry for
# the release's main archive, whatever mirror or proxy it names, in the form
# that entry has; the security and other suites and third-party archives
# are passed over. Each case: the files under /etc/apt, the entry expected.
echo VERSION_CODENAME=bookworm >"$scratch/os-release"
source_case() {
  case_name=$1
  local expected=$2 written=$3
  shift 3
  rm -rf "$scratch/apt" && mkdir -p "$scratch/apt/sources.list.d"
  while [ $# -gt 0 ]; do printf '%s\n' "$2" >"$scratch/apt/$1"; shift 2; done
  FAKE_NO_SOURCE=1 run_script 0 "" dos
  [ $status -eq 0 ] || fail "exit status $status: $errors"
  [ "$(cat "$scratch/apt/sources.list.d/$written" 2>/dev/null)" = "$expected" ] ||
    fail "wrote $(cat "$scratch/apt/sources.list.d/"quillon-src.* 2>/dev/null)"
  [[ "$calls" == *"apt-get update"* ]] || fail "ran: $calls"
}
source_case deb822_entry_keeps_the_mirror_and_key \
"Types: deb-src
URIs: file:/srv/mirror/debian
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
Suites: bookworm
Components: main" quillon-src.sources \
  sources.list.d/debian.sources "Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# the snapshot this mirror follows
URIs: file:/srv/mirror/debian
Suites: bookworm-updates bookworm
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" \
  sources.list.d/vendor.sources "Types: deb
URIs: file:/srv/vendor
Suites: nodistro
Components: main"
source_case one_line_entry_keeps_its_options \
  "deb-src [arch=amd64 signed-by=/etc/apt/mirror.gpg] file:/srv/mirror/debian bookworm main" \
  quillon-src.list \
  sources.list "# the local mirror
deb file:/srv/mirror/debian-security bookworm-security main
deb-src file:/srv/mirror/other sid main
deb [arch=amd64 signed-by=/etc/apt/mirror.gpg] file:/srv/mirror/debian bookworm main non-free-firmware"

case_name=no_main_archive_entry_is_told
rm -rf "$scratch/apt" && mkdir -p "$scratch/apt/sources.list.d"
FAKE_NO_SOURCE=1 run_script 0 "" dos
grep -q "no deb entry for the main archive" <<<"$errors" || fail "printed: $errors"
[ -z "$(ls "$scratch/apt/sources.list.d")" ] || fail "wrote $(ls "$scratch/apt/sources.list.d")"

case_name=source_entry_only_for_the_dos_build
FAKE_NO_SOURCE=1 run_script 0 "" posix tests
[ -z "$calls" ] || fail "ran: $calls"
FAKE_NO_SOURCE=1 run_script 1000 "" dos
grep -q "as root, run scripts/install-deps dos" <<<"$errors" || fail "printed: $errors"
[ -z "$calls" ] || fail "ran: $calls"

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
