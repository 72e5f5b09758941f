#!/usr/bin/env bash
# Shows that rebuilding a large file peaks at the same memory as a small one.
# Usage: bench/rebuild_memory.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
tool="$build/bench/ql_rebuild_memory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for megabytes in 1 160; do
  mkdir -p "$work/$megabytes"
  "$tool" make "$work/$megabytes" "$megabytes"
  echo "$megabytes MB: $("$tool" apply "$work/$megabytes")"
done
