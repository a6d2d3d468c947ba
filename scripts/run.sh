#!/usr/bin/env bash
# Builds the tool and starts it. Where the Varnix suite is not installed (as
# on this Linux machine) it first lays out a demo sandbox: installations of
# stand-in programs, preference folders, logs and a Desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

if [ -f scripts/demo-sandbox.sh ]; then
  eval "$(bash scripts/demo-sandbox.sh "$PWD/build/demo")"
  echo "Demo sandbox: $PWD/build/demo (Desktop: $USERPROFILE/Desktop)"
fi

if [ -x build/viduruz-tool ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: starting the window under Xvfb."
    exec xvfb-run -a build/viduruz-tool
  fi
  exec build/viduruz-tool
fi
# Without a window build, show what the host finds.
exec build/viduruz-invoke scan_lvx_installations
