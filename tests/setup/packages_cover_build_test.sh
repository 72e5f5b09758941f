#!/usr/bin/env bash
# The package list of scripts/install-deps is complete for a finished build:
# every header the compiler read (its dependency files), every library it
# linked and every tool the build ran comes from a listed package or from one
# that a listed package needs. A dependency added to the build but not to the
# list fails here, even on a machine that happens to have it installed.
#
#   packages_cover_build_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skipped) where there is no dpkg.
set -uo pipefail

source_dir=$1
build_dir=$2
command -v dpkg-query >/dev/null 2>&1 || { echo "no dpkg: not a Debian system"; exit 77; }

# What the build used: headers, libraries, tools.
mapfile -t used < <({
  find "$build_dir" -name '*.d' -exec grep -ho '\(^\| \)/[^ :\\]*' {} + 2>/dev/null | tr -d ' '
  find "$build_dir" -name link.txt -exec grep -ho '\(^\| \)/[^ ]*\.\(a\|so\)\b' {} + 2>/dev/null | tr -d ' '
  for tool in CMAKE_CXX_COMPILER CMAKE_C_COMPILER CMAKE_COMMAND CMAKE_MAKE_PROGRAM PKG_CONFIG_EXECUTABLE; do
    sed -n "s|^$tool:[A-Z]*=\(/.*\)|\1|p" "$build_dir/CMakeCache.txt"
  done
} | sort -u)
# Each file under the name the build used and under its real name.
declare -A files=()
outside=()
for path in "${used[@]}"; do
  case "$path" in "$source_dir"/* | "$build_dir"/*) continue ;; esac
  [ -e "$path" ] && outside+=("$path")
done
while IFS= read -r path; do files[$path]=1; done < <(
  [ ${#outside[@]} -eq 0 ] || { realpath -s -- "${outside[@]}"; realpath -- "${outside[@]}"; })
[ ${#files[@]} -gt 0 ] || { echo "FAIL: nothing found in $build_dir (not built?)"; exit 1; }

# The package of every file. A file dpkg does not know under its own name
# may be known under its target's or, on a merged /usr, without /usr.
declare -A owner=()
attribute() {
  local line packages path package
  while IFS= read -r line; do
    [[ "$line" == "diversion by"* ]] && continue
    packages=${line%%: /*}
    path=/${line#*: /}
    for package in ${packages//,/ }; do owner[$path]+=" ${package%%:*}"; done
  done < <(dpkg-query -S "$@" 2>/dev/null)
}
attribute "${!files[@]}"
unowned=()
for path in "${!files[@]}"; do
  [ -n "${owner[$path]:-}" ] && continue
  alternative=${path#/usr}
  attribute "$alternative"
  [ -n "${owner[$alternative]:-}" ] && owner[$path]=${owner[$alternative]}
done

# Everything the listed packages bring along: their installed dependencies,
# every alternative and every package that provides a named virtual one.
declare -A depends=() providers=()
while IFS=$'\t' read -r package needs provides; do
  depends[$package]=$needs
  for virtual in ${provides//,/ }; do
    [[ "$virtual" == "("* || "$virtual" == *")" || "$virtual" == "=" ]] && continue
    providers[${virtual%%:*}]+=" $package"
  done
done < <(dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n' |
  sed -n 's/^installed\t//p')
declare -A brought=()
mapfile -t queue < <("$source_dir/scripts/install-deps" --list)
while [ ${#queue[@]} -gt 0 ]; do
  package=${queue[0]}
  queue=("${queue[@]:1}")
  [ -n "${brought[$package]:-}" ] && continue
  brought[$package]=1
  for next in $(sed 's/([^)]*)//g; s/[,|]/ /g; s/:[a-z0-9]*//g' <<<"${depends[$package]:-}") ${providers[$package]:-}; do
    [ -n "${brought[$next]:-}" ] || queue+=("$next")
  done
done

# One line per package that is not brought, with one file as an example.
failures=0
declare -A unlisted=()
for path in "${!files[@]}"; do
  if [ -z "${owner[$path]:-}" ]; then
    # Only a file's real name needs an owner; a link's name is owned
    # through the file it names.
    [ "$path" = "$(realpath "$path")" ] || continue
    echo "FAIL: $path belongs to no Debian package"
    failures=$((failures + 1))
    continue
  fi
  covered=0
  for package in ${owner[$path]}; do [ -n "${brought[$package]:-}" ] && covered=1; done
  [ $covered -eq 1 ] || unlisted[${owner[$path]# }]=$path
done
for package in "${!unlisted[@]}"; do
  echo "FAIL: the build uses $package (${unlisted[$package]}), which scripts/install-deps does not bring"
  failures=$((failures + 1))
done
[ $failures -eq 0 ] && echo "scripts/install-deps brings all ${#files[@]} files the build used"
exit $((failures > 0))
