#!/usr/bin/env bash
# Runs every benchmark of the build folder given as $1 (default "build"): each
# nimbrel_bench_* program in its bench folder, then each bench/e2e_*.sh driver,
# which receives the build folder as its argument. Fails when any of them fails.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
ran=0

for program in "$build"/bench/nimbrel_bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" || status=1
  ran=$((ran + 1))
done

for driver in "$here"/e2e_*.sh; do
  [ -f "$driver" ] || continue
  echo "== $(basename "$driver")"
  bash "$driver" "$build" || status=1
  ran=$((ran + 1))
done

if [ "$ran" -eq 0 ]; then
  echo "No benchmarks in $build/bench (is Google Benchmark installed? see scripts/debian-packages.txt)"
  exit 1
fi
exit $status
