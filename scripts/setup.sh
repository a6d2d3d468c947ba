#!/usr/bin/env bash
# Installs everything the build, the tool and the tests need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
if [ ! -f ui/package-lock.json ]; then
  echo "$0: ui/package-lock.json missing: the page's packages cannot be installed as locked" >&2
  exit 1
fi

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libbrotli-dev googletest
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth xdotool openbox wmctrl
  g++-mingw-w64-x86-64 wine64
  imagemagick
)
# Debian's node and npm, when there is no node to use: npm then fetches a
# newer node where Debian's is too old for the page (scripts/node.sh).
if ! vvt_use_node 2>/dev/null && ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  # What root runs for a user who cannot; the rest of set-up is the user's.
  advice="as root run: apt-get update && apt-get install --no-install-recommends ${missing[*]}; then run $0 again"
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "$0: Debian packages missing and no sudo to install them; $advice" >&2
      exit 1
    fi
    as_root=(sudo "${as_root[@]}")
  fi
  if ! { "${as_root[@]}" apt-get update -q && "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; }; then
    [ "$(id -u)" = 0 ] || echo "$0: apt-get through sudo failed; $advice" >&2
    exit 1
  fi
fi

# Root setting up a checkout another user owns gives back what it made
# there, or that user's next build and npm are refused.
owner=$(stat -c %u:%g .)
if [ "$(id -u)" = 0 ] && [ "${owner%%:*}" != 0 ]; then
  trap 'chown -hR --from=0 "$owner" build ui/node_modules 2>/dev/null || true' EXIT
fi

vvt_install_node

# The page's packages, exactly as locked.
if [ ! -f ui/node_modules/.package-lock.json ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
