#!/bin/sh
# WebKitWebDriver starts this in place of a browser: it runs the tool and
# keeps its output, process id and exit code for the test.
dir="$VVT_E2E_RUN_DIR"
date +%s%N >"$dir/started"
"$VVT_E2E_TOOL" "$@" >"$dir/stdout" 2>"$dir/stderr" &
echo $! >"$dir/pid"
wait $!
echo $? >"$dir/rc"
