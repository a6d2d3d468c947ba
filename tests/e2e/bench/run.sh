#!/usr/bin/env bash
# Start-up and size benchmark of the window (prints both ratios).
#   tests/e2e/bench/run.sh [BUILD_DIR] [RUNS]       (default: build, 10)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare-window" "$here/bare-window.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
export VVT_E2E_BUILD_DIR="$build" VVT_BARE_WINDOW="$work/bare-window" VVT_BENCH_RUNS="${2:-10}"
source "$repo/scripts/node.sh"
vvt_use_node
cd "$repo"
xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" node tests/e2e/bench/startup.mjs
