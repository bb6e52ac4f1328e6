#!/usr/bin/env bash
# Builds a Release tree and the Debian package from it with CPack.
# The last line on standard output is the path of xoq_<version>_amd64.deb.
#   XOQ_PACKAGE_BUILD  build folder (default build-package)
#   XOQ_JOBS           parallel build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${XOQ_PACKAGE_BUILD:-build-package}
jobs=${XOQ_JOBS:-$(nproc)}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DXOQ_TESTS=OFF -DXOQ_BENCH=OFF \
  -DXOQ_FUZZ=OFF -DXOQ_SANITIZE= >&2
cmake --build "$build" -j"$jobs" >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/xoq_${version}_${arch}.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB) >&2
[ -f "$deb" ] || { echo "package.sh: cpack did not write $deb" >&2; exit 1; }
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
