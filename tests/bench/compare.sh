#!/usr/bin/env bash
# Side-by-side runs of a benchmark and its floor program, interleaved, with
# standard output to /dev/null; prints both medians and their ratio.
#
#   tests/bench/compare.sh scan ROUNDS [BUILD]
#   tests/bench/compare.sh render ROUNDS [LINES] [BUILD]
#   CALLGRIND=1 tests/bench/compare.sh ...   instruction counts too (one run each)
#
# The scan's console lines and records are checked to be byte-identical to
# the floor's before anything is timed.
set -euo pipefail
kind=${1:?scan or render}
rounds=${2:-11}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Set-up installs no profiler: say which is missing before anything is timed.
if [ "${CALLGRIND:-}" = 1 ]; then
  for tool in valgrind callgrind_annotate; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$kind: CALLGRIND=1 needs $tool, which is not installed (Debian's valgrind)" >&2
      exit 1
    fi
  done
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

if [ "$kind" = scan ]; then
  build=${3:-$here/../../build}
  bench=$build/tests/bench/scan/scan_bench
  floor=$build/tests/bench/scan/scan_floor
  "$bench" make "$work/m"
  export ProgramFiles="$work/m/Program Files" APPDATA="$work/m/AppData"
  "$bench" once "$work/records.bench" >"$work/lines.bench" 2>/dev/null
  "$floor" "$work/records.floor" >"$work/lines.floor" 2>/dev/null
  cmp "$work/lines.bench" "$work/lines.floor"
  cmp "$work/records.bench" "$work/records.floor"
  echo "identical: $(wc -l <"$work/lines.bench") console lines, $(grep -o launch_type "$work/records.bench" | wc -l) records"
  run_bench() { "$bench" once 2>&1 >/dev/null; }
  run_floor() { "$floor" 2>&1 >/dev/null; }
  unit=ms
  toggle='*measured_scan*'
  bench_args=(once)
  floor_args=()
else
  lines=${3:-300000}
  build=${4:-$here/../../build}
  bench=$build/tests/bench/render_throughput_bench
  floor=$build/tests/bench/render_floor
  run_bench() { "$bench" "$lines" 2>&1 >/dev/null | sed -n 's/^time: \([0-9.]*\) s.*/\1/p'; }
  run_floor() { "$floor" "$lines" 2>&1 >/dev/null | sed -n 's/^time: \([0-9.]*\) s.*/\1/p'; }
  unit=s
  toggle=
  bench_args=("$lines")
  floor_args=("$lines")
fi

for ((i = 0; i < rounds; i++)); do
  run_bench >>"$work/t.bench"
  run_floor >>"$work/t.floor"
done
b=$(median <"$work/t.bench")
f=$(median <"$work/t.floor")
echo "$kind: median of $rounds interleaved runs: bench $b $unit, floor $f $unit, ratio $(awk -v b="$b" -v f="$f" 'BEGIN { printf "%.2f", b / f }')"

if [ "${CALLGRIND:-}" = 1 ]; then
  count() {
    local out=$work/cg.$1
    shift
    local opts=(--tool=callgrind --callgrind-out-file="$out")
    [ -n "$toggle" ] && opts+=(--toggle-collect="$toggle")
    if ! valgrind "${opts[@]}" "$@" >/dev/null 2>&1; then
      echo "$kind: the run under callgrind failed (rerun it)" >&2
      exit 1
    fi
    callgrind_annotate "$out" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,
  }
  ib=$(count bench "$bench" "${bench_args[@]}")
  if_=$(count floor "$floor" "${floor_args[@]}")
  echo "$kind: instructions: bench $ib, floor $if_, ratio $(awk -v b="$ib" -v f="$if_" 'BEGIN { printf "%.2f", b / f }')"
fi
