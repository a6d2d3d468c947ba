#!/usr/bin/env bash
# The driver's command-line contract: answer lines, exit codes, script mode.
set -u
driver=$1
fails=0
expect() {  # expect NAME EXPECTED-EXIT EXPECTED-OUTPUT-LINE -- ARGS...
  local name=$1 want_rc=$2 want=$3
  shift 4
  local out rc
  out=$("$driver" "$@" 2>/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || ! grep -qxF -- "$want" <<<"$out"; then
    echo "FAIL $name: exit $rc, output:"; echo "$out"; fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
expect missing-installation 1 'err "invalid args `installation` for command `collect_data_and_launch_app`: command collect_data_and_launch_app missing required key installation"' -- collect_data_and_launch_app '{"targetPath":"x"}'
expect force-as-text 1 'err "invalid args `forceStandardOutput` for command `run_commandline_render`: invalid type: string \"true\", expected a boolean"' -- run_commandline_render '{"installation":["1","e","","LVX"],"filePath":"bundled","forceStandardOutput":"true"}'
expect unknown 1 'err "Command Stop_render not found"' -- Stop_render
expect no-render 0 'ok "No active render to stop."' -- stop_render
expect usage 2 '' -- 
out=$(printf '20 stop_render\n0 get_home_dir_path\n' | HOME=/h "$driver" --script 2>/dev/null)
if grep -qx 'ok 2 "/h"' <<<"$out" && grep -qx 'ok 1 "No active render to stop."' <<<"$out" &&
   [ "$(grep -E '^ok ' <<<"$out" | head -n 1)" = 'ok 2 "/h"' ]; then
  echo "ok   script"
else
  echo "FAIL script:"; echo "$out"; fails=$((fails + 1))
fi
[ "$fails" -eq 0 ]
