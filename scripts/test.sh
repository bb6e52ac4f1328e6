#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh                       plain build in build/
#   scripts/test.sh --sanitize SANITIZERS build in build-SANITIZERS/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize="${2:?sanitizers}"; fi
dir=build
if [ -n "$sanitize" ]; then dir="build-${sanitize//,/-}"; fi
jobs=$(nproc)

cmake -S . -B "$dir" -DXOQ_SANITIZE="$sanitize" -DXOQ_BENCH=$([ -n "$sanitize" ] && echo OFF || echo ON) >/dev/null
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure -j"$jobs"
