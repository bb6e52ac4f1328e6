#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Skips the network entirely when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  clang libclang-rt-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libsimdjson-dev libasio-dev
  libopenh264-dev libyuv-dev
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxdamage-dev libxtst-dev
  xvfb xdotool xclip x11-xserver-utils x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
