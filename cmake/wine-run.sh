#!/usr/bin/env bash
# Runs one Windows test program under wine for ctest. Its output goes through
# a file: wine's own services and any program a test leaves running inherit
# the standard streams and outlive the test, and ctest would wait for a pipe
# they hold open.
# Wine maps Windows names to Unix ones through the locale's character set: a
# machine with no LANG (a fresh Debian) would refuse every non-ASCII name.
export LC_ALL=C.UTF-8
out=$(mktemp)
WINEDEBUG=${WINEDEBUG:--all} /usr/lib/wine/wine64 "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
