#!/usr/bin/env bash
# Builds the tool and starts it in a demo sandbox: installations of stand-in
# programs, preference folders, logs and a Desktop, since the Varnix suite is
# not installed on this Linux machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/node.sh
vvt_use_node
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

if [ ! -f scripts/demo-sandbox.sh ]; then
  echo "$0: scripts/demo-sandbox.sh is missing: no demo sandbox to start the tool in" >&2
  exit 1
fi
if [ ! -x build/viduruz-tool ]; then
  echo "$0: build/viduruz-tool was not built: the window needs WebKitGTK 4.1 and Brotli (scripts/setup.sh installs them)" >&2
  exit 1
fi
eval "$(bash scripts/demo-sandbox.sh "$PWD/build/demo")"
echo "Demo sandbox: $PWD/build/demo (Desktop: $USERPROFILE/Desktop)"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # A screen larger than the window, and an authority file at a known place
  # so another shell can look at it; the tool takes over the inner shell's
  # process id, so the id it prints is the tool's.
  auth=$PWD/build/xvfb.auth
  exec xvfb-run -a -f "$auth" -s "-screen 0 1280x1024x24" sh -c '
    echo "No display: the window is on Xvfb display $DISPLAY. To look at it:"
    echo "  DISPLAY=$DISPLAY XAUTHORITY=$1 import -window root window.png"
    echo "Ctrl+C here, or kill $$ from another shell, stops the tool."
    exec build/viduruz-tool' sh "$auth"
fi
exec build/viduruz-tool
