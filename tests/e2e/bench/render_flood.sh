#!/usr/bin/env bash
# The window under a flood of renderer output: clicks timed while it floods.
#   tests/e2e/bench/render_flood.sh [BUILD_DIR] [RUNS] [LINES[@RATE],...]
#   (default: build, 3, 100000,1000000,30000000@50000)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
export VVT_E2E_BUILD_DIR="$build" VVT_BENCH_RUNS="${2:-3}" VVT_FLOOD_LINES="${3:-100000,1000000,30000000@50000}"
source "$repo/scripts/node.sh"
vvt_use_node
cd "$repo"
node tests/e2e/bench/render_flood.mjs
