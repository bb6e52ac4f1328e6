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
  xvfb xdotool xclip x11-xserver-utils x11-utils xterm
  # Wayland back ends: client libraries, protocol descriptions, keymaps, PipeWire, GDBus
  libwayland-dev libwayland-bin wayland-protocols librust-wayland-protocols-dev
  libxkbcommon-dev libpipewire-0.3-dev libglib2.0-dev
  # Wayland test peers: headless sway and GNOME, their portals, input and clipboard checkers
  sway swaybg wev wl-clipboard grim foot xwayland wf-recorder
  mutter xdg-desktop-portal xdg-desktop-portal-gnome pipewire wireplumber dbus
  # Packaging, service checks, the Prometheus peer and the sysstat baseline
  systemd prometheus sysstat dpkg-dev file bubblewrap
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
