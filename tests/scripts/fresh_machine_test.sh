#!/usr/bin/env bash
# The set-up and test scripts on a fresh machine, one row per call:
#   fresh_machine_test.sh advice                 a user without sudo is told root's one command
#   fresh_machine_test.sh owner                  root setting up a user's checkout gives back what it made
#   fresh_machine_test.sh user-skips TEST_PROGRAM  a row that needs root skips for an ordinary user
#   fresh_machine_test.sh wine-locale WINE_RUN EXE  wine gets a UTF-8 locale where the caller has none
# Exits 77 where the row cannot be tried here (ctest counts it as skipped).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

fail() {
  echo "FAILED: $*"
  exit 1
}

# Runs a command as an ordinary user: nobody where this runs as root.
as_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  else
    "$@"
  fi
}

# A checkout with the set-up scripts and a page without packages, and a PATH
# of the few tools they use, with stand-ins for dpkg-query (reporting the
# packages of $MISSING as not installed), node (fitting) and npm (whose "ci"
# makes node_modules, then fails where $NPM_FAILS is set).
make_checkout() {
  local co=$work/checkout bin=$work/bin tool
  mkdir -p "$co/scripts" "$co/ui" "$bin"
  cp "$repo/scripts/setup.sh" "$repo/scripts/node.sh" "$repo/scripts/node-fits.cjs" "$co/scripts/"
  echo '{"name":"page","lockfileVersion":3,"requires":true,"packages":{"":{"name":"page"}}}' >"$co/ui/package-lock.json"
  for tool in dirname grep id stat chown; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done
  cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
for word in $MISSING; do [ "$word" = "${!#}" ] && { echo -n "unknown ok not-installed"; exit 1; }; done
echo -n "install ok installed"
EOF
  printf '#!/bin/bash\nexit 0\n' >"$bin/node"
  cat >"$bin/npm" <<'EOF'
#!/bin/bash
[ "$1" = ci ] || exit 1
/bin/mkdir -p node_modules/tool && echo '{}' >node_modules/.package-lock.json && echo x >node_modules/tool/index.js
[ -z "${NPM_FAILS:-}" ]
EOF
  chmod -R a+rX "$work"
  chmod 755 "$bin"/*
}

run_setup() {
  env -i PATH="$work/bin" "$@" /bin/bash "$work/checkout/scripts/setup.sh"
}

case ${1:-} in
advice)
  make_checkout
  rm "$work/bin/node" "$work/bin/npm"
  out=$(as_user env -i PATH="$work/bin" MISSING="cmake wine64" /bin/bash "$work/checkout/scripts/setup.sh" 2>&1)
  rc=$?
  echo "$out"
  [ "$rc" = 1 ] || fail "set-up ended with $rc, not 1"
  [ "$(wc -l <<<"$out")" = 1 ] || fail "not one line"
  grep -qF "as root run: apt-get update && apt-get install --no-install-recommends cmake wine64; then run" <<<"$out" ||
    fail "the line does not name root's command for exactly the missing packages"
  [ ! -e "$work/checkout/build" ] && [ ! -e "$work/checkout/ui/node_modules" ] || fail "set-up made files"
  ;;
owner)
  [ "$(id -u)" = 0 ] || { echo "only root sets up another user's checkout"; exit 77; }
  for npm_fails in "" 1; do
    rm -rf "$work/checkout" "$work/bin"
    make_checkout
    chown -R nobody:nogroup "$work/checkout"
    run_setup MISSING= NPM_FAILS="$npm_fails"
    rc=$?
    if [ -z "$npm_fails" ]; then
      [ "$rc" = 0 ] || fail "set-up ended with $rc"
    else
      [ "$rc" != 0 ] || fail "a failed npm ci was not reported"
    fi
    [ -f "$work/checkout/ui/node_modules/tool/index.js" ] || fail "npm ci did not run"
    left=$(find "$work/checkout" ! -user nobody)
    [ -z "$left" ] || fail "left to root${npm_fails:+ after a failed npm ci}: $left"
  done
  ;;
user-skips)
  program=${2:?test program}
  # Where a checkout cannot be read by another user, a copy of the program can.
  cp "$program" "$work/program"
  mkdir "$work/tmp" && chmod 1777 "$work/tmp"
  out=$(as_user env -u GTEST_OUTPUT TMPDIR="$work/tmp" "$work/program" --gtest_filter='*read_only_Varnix*' 2>&1)
  rc=$?
  echo "$out"
  [ "$rc" = 0 ] || fail "the row failed as an ordinary user"
  grep -q '^\[  SKIPPED \] 1 test' <<<"$out" || fail "the row was not skipped"
  grep -q 'cannot lock here' <<<"$out" || fail "the skip does not say why"
  ;;
wine-locale)
  wine_run=${2:?wine runner} program=${3:?test program}
  env -u LANG -u LC_ALL -u LC_CTYPE -u GTEST_OUTPUT bash "$wine_run" "$program" \
    --gtest_filter=PlatformFiles.NonAsciiNamesRoundTrip >"$work/out" 2>&1
  rc=$?
  cat "$work/out"
  [ "$rc" = 0 ] && grep -q '^\[  PASSED  \] 1 test' "$work/out" || fail "a non-ASCII name under wine without a locale"
  ;;
*)
  echo "usage: $0 advice | owner | user-skips TEST_PROGRAM | wine-locale WINE_RUN EXE" >&2
  exit 2
  ;;
esac
