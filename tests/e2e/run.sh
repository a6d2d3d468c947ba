#!/usr/bin/env bash
# End-to-end tests: the real program under Xvfb, driven by WebKitWebDriver.
#   tests/e2e/run.sh [BUILD_DIR]        (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-${VVT_E2E_BUILD_DIR:-$repo/build}}" && pwd)"

for f in "$build/viduruz-tool" "$build/viduruz-restore-preferences" "$build/standins/lumivex" "$build/standins/commandline"; do
  if [[ ! -x "$f" ]]; then
    echo "$0: $f is missing; build viduruz-tool, viduruz-restore-preferences and vvt_standins first" >&2
    exit 1
  fi
done
for p in WebKitWebDriver xvfb-run; do
  command -v "$p" >/dev/null || { echo "$0: $p not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
source "$repo/scripts/node.sh"
vvt_use_node || exit 1

export VVT_E2E_BUILD_DIR="$build"
cd "$repo"
# -noreset: a server that resets when its last client leaves can refuse the
# next tool's connection while it does, and each test starts a new tool.
exec xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" node --test --test-concurrency=2 --test-timeout=600000 tests/e2e/*.test.mjs
