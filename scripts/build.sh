#!/usr/bin/env bash
# Configures and builds into build/ (or $QZ_BUILD_DIR). Extra arguments go to cmake.
# $QZ_TARGETS (blank-separated) builds only those targets; everything otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
jobs=${QZ_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${QZ_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
