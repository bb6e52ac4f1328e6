#!/usr/bin/env bash
# Runs clang-tidy's naming check over the sources of src/ (or the files given)
# against the compile database of a configured build folder.
#   scripts/check-naming.sh [BUILD_DIR] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure first" >&2; exit 2; }
if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(git ls-files 'src/*.cpp'); fi
# clang 14 cannot parse libstdc++ 12's <expected>; the fuzz build's stand-in serves.
run-clang-tidy -quiet -p "$build" -j"$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg-before="-isystem$PWD/fuzz/compat" "${files[@]}" >"$build/naming.log" 2>&1 || true
if sed "s/\x1b\[[0-9;]*m//g" "$build/naming.log" | grep -E "error: invalid case style" | sort -u | grep .; then
  echo "naming: the names above break the rules of .clang-tidy" >&2
  exit 1
fi
echo "naming: ok (${#files[@]} files)"
