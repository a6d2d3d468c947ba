#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build, the Windows build
# under wine, the page's component tests and the end-to-end tests.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh || exit 1

passed=0
failed=0
stage_failed=0
log_dir=$root/build/test-logs
mkdir -p "$log_dir"

# Adds the counts of a ctest run ("...tests passed, N tests failed out of M").
count_ctest() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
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
  (cd build && ctest --output-on-failure -j"$jobs" --timeout 600) 2>&1 | tee "$log_dir/linux-ctest.log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log_dir/linux-ctest.log"
  return "$rc"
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
  (cd build/win && ctest --output-on-failure -j4 --timeout 600 >"$log_dir/windows-ctest.log" 2>&1 </dev/null)
  local rc=$?
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  cat "$log_dir/windows-ctest.log"
  count_ctest "$log_dir/windows-ctest.log"
  return "$rc"
}

page_tests() {
  [ -f ui/package.json ] || return 0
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
  return "$rc"
}

end_to_end_tests() {
  [ -x tests/e2e/run.sh ] || [ -f tests/e2e/run.sh ] || return 0
  bash tests/e2e/run.sh 2>&1 | tee "$log_dir/e2e.log"
  local rc=${PIPESTATUS[0]}
  local p f
  p=$(grep -E '^# pass [0-9]+' "$log_dir/e2e.log" | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  f=$(grep -E '^# fail [0-9]+' "$log_dir/e2e.log" | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  passed=$((passed + p))
  failed=$((failed + f))
  return "$rc"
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
