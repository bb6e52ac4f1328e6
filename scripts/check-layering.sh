#!/usr/bin/env bash
# Fails when a desktop or codec header is included outside the modules allowed
# to see it: the platform back ends of xoq-screen, and the probe's decoder.
# Tests, benchmarks and fuzzers may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](X11/|wayland-|xkbcommon/|pipewire/|spa/|gio/|glib|libavcodec/|libavutil/|libswscale/|libavformat/|[^">]*-client-protocol\.h)'
hits=$(grep -rnE "$pattern" src --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' --include='*.inc' |
  grep -vE '^src/screen/platform/|^src/probe/' || true)
if [ -n "$hits" ]; then
  echo "desktop or codec headers outside src/screen/platform and src/probe:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "layering: ok"
