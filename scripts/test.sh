#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build, the Windows build
# under wine, the page's component tests and the end-to-end tests.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# One locale for every stage whatever the caller's, and a UTF-8 one: wine
# maps file names through it. Every Debian's libc has C.UTF-8.
export LC_ALL=C.UTF-8

bash scripts/setup.sh || exit 1
# The node setup.sh chose, for the page build and every stage after it.
source scripts/node.sh
vvt_use_node || exit 1

passed=0
failed=0
stage_failed=0
log_dir=$root/build/test-logs
mkdir -p "$log_dir"

# Adds the test cases of a ctest run whose programs wrote their GoogleTest
# reports into DIR. A program without a report (a script, or one that
# crashed) counts as one case; a program that failed with all its cases
# passed adds one failed case; a skipped test adds none.
count_ctest() {
  local log=$1 dir=$2 name result report run bad
  while read -r name result; do
    report=$dir/$name.xml
    if [ "$result" = "***Skipped" ]; then
      continue
    elif [ -f "$report" ]; then
      run=$(grep -c 'result="completed"' "$report")
      bad=$(sed -n 's/.*<testsuites [^>]*failures="\([0-9]*\)".*/\1/p' "$report" | head -n 1)
      bad=${bad:-0}
      if [ "$result" != Passed ] && [ "$bad" -eq 0 ]; then
        run=$((run + 1))
        bad=1
      fi
      passed=$((passed + run - bad))
      failed=$((failed + bad))
    elif [ "$result" = Passed ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) [ .]*(\**[A-Za-z]+).*/\1 \2/p' "$log")
}

# Fails a test stage that counted no test case: a stage is never green with
# nothing run.
ran_tests() {
  if [ $((passed + failed)) -eq "$1" ]; then
    echo "$2: no test ran"
    return 1
  fi
}

run_stage() {
  local name=$1
  shift
  echo "==> $name"
  if "$@"; then
    echo "==> $name: ok"
  else
    echo "==> $name: FAILED"
    stage_failed=$((stage_failed + 1))
  fi
}

linux_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build -j"$jobs"
}

linux_tests() {
  local before=$((passed + failed)) reports=$log_dir/linux-gtest
  rm -rf "$reports"
  (cd build && GTEST_OUTPUT=xml:$reports/ ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 600) 2>&1 |
    tee "$log_dir/linux-ctest.log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log_dir/linux-ctest.log" "$reports"
  ran_tests "$before" "Linux tests" && return "$rc"
}

windows_build() {
  cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build/win -j"$jobs"
}

windows_tests() {
  export WINEDEBUG=-all
  # One server for the whole run, and wine's own services started (and the
  # prefix created, on the first run) outside the tests: started from inside
  # a test they would inherit ctest's output and keep it open.
  /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
  timeout 300 /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 </dev/null || true
  # wineserver outlives its programs and keeps inherited pipes open: send
  # everything to a file, never through a pipe we wait on.
  local before=$((passed + failed)) reports=$log_dir/windows-gtest
  rm -rf "$reports"
  # A Windows program reads a path without a drive as relative; wine's Z: is /.
  (cd build/win && GTEST_OUTPUT=xml:Z:$reports/ ctest --output-on-failure --no-tests=error -j4 --timeout 600 \
    >"$log_dir/windows-ctest.log" 2>&1 </dev/null)
  local rc=$?
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  cat "$log_dir/windows-ctest.log"
  count_ctest "$log_dir/windows-ctest.log" "$reports"
  ran_tests "$before" "Windows tests" && return "$rc"
}

page_tests() {
  if [ ! -f ui/package.json ]; then
    echo "Page tests: ui/package.json is missing"
    return 1
  fi
  local before=$((passed + failed))
  (cd ui && NO_COLOR=1 npx vitest run) 2>&1 | tee "$log_dir/page-tests.log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log_dir/page-tests.log" | grep -E '^ *Tests +[0-9]+' | tail -n 1)
  if [ -n "$line" ]; then
    local p f
    p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
    f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
    passed=$((passed + p))
    failed=$((failed + f))
  fi
  ran_tests "$before" "Page tests" && return "$rc"
}

end_to_end_tests() {
  if [ ! -f tests/e2e/run.sh ]; then
    echo "End-to-end tests: tests/e2e/run.sh is missing"
    return 1
  fi
  local before=$((passed + failed))
  # Each test has its own bound; this one ends a run that hangs all the same.
  timeout -k 30 2400 bash tests/e2e/run.sh 2>&1 | tee "$log_dir/e2e.log"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -ne 124 ] || echo "End-to-end tests: still running after 40 minutes, stopped"
  local p f
  p=$(grep -E '^# pass [0-9]+' "$log_dir/e2e.log" | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  f=$(grep -E '^# fail [0-9]+' "$log_dir/e2e.log" | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  passed=$((passed + p))
  failed=$((failed + f))
  ran_tests "$before" "End-to-end tests" && return "$rc"
}

run_stage "Linux build" linux_build
run_stage "Linux tests" linux_tests
run_stage "Windows build" windows_build
run_stage "Windows tests (wine)" windows_tests
run_stage "Page tests" page_tests
run_stage "End-to-end tests" end_to_end_tests

echo
echo "stages failed: $stage_failed"
echo "tests: $passed passed, $failed failed"
[ "$stage_failed" -eq 0 ] && [ "$failed" -eq 0 ]
