#!/usr/bin/env bash
# The main job: applies a sample patch end to end. Grows with the builder.
set -euo pipefail
build=${1:-build}
"$build/qlpatch" -h || true
