#!/usr/bin/env bash
# The clean-up of the end-to-end benchmark helpers: a run that ends while its
# helper processes still run (a latency proxy, a second nginx) exits with its own
# status, stops every helper and leaves no work folder behind.
set -uo pipefail
lib=$(cd "$(dirname "$0")/../../bench" && pwd)/e2e_lib.sh
failures=0
passed=0

# run STATUS: a benchmark stand-in under set -e with two helpers, ending with STATUS.
run() {
  bash -c '
    set -euo pipefail
    source "$1"
    work=$(mktemp -d)
    trap e2e_cleanup EXIT
    echo "$work"
    e2e_start sleep 300
    e2e_start sleep 300
    echo "${e2e_pids[*]}"
    exit "$2"
  ' run "$lib" "$1"
}

report=$(mktemp)
for wanted in 0 3; do
  # Into a file: a helper left running would hold a pipe open.
  run "$wanted" > "$report" 2>&1
  status=$?
  work=$(sed -n 1p "$report")
  pids=$(sed -n 2p "$report")
  failed=$failures
  if [ "$status" != "$wanted" ]; then
    echo "FAIL: a run ending with $wanted exited with $status"
    failures=$((failures + 1))
  fi
  if [ -z "$work" ] || [ -e "$work" ]; then
    echo "FAIL: the work folder '$work' of a run ending with $wanted was left behind"
    failures=$((failures + 1))
    [ -n "$work" ] && rm -rf "$work"
  fi
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: helper $pid of a run ending with $wanted still runs"
      kill "$pid"
      failures=$((failures + 1))
    fi
  done
  [ "$failures" -eq "$failed" ] && passed=$((passed + 1))
done
rm -f "$report"
echo "$passed passed, $((2 - passed)) failed"
[ "$failures" -eq 0 ]
