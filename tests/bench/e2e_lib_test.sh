#!/usr/bin/env bash
# The clean-up of the end-to-end benchmark helpers: a run that ends while its
# helper processes still run (a latency proxy, a second nginx) exits with its own
# status, stops every helper and leaves no work folder behind, also when a helper
# does not end on the first signal (one that lost it between its fork and exec) and
# when the run's own trap stops helpers of its own first.
set -uo pipefail
lib=$(cd "$(dirname "$0")/../../bench" && pwd)/e2e_lib.sh
failures=0
passed=0

# run STATUS MODE: a benchmark stand-in under set -e with helpers, ending with
# STATUS; MODE "own-trap" stops one helper in a trap of its own, as the torrent
# benchmark does with its seeders.
run() {
  bash -c '
    set -euo pipefail
    source "$1"
    work=$(mktemp -d)
    own=()
    if [ "$3" = own-trap ]; then
      own_trap() {
        local status=$?
        e2e_stop "${own[@]}"
        e2e_cleanup "$status"
      }
      trap own_trap EXIT
      sleep 300 &
      own+=($!)
    else
      trap e2e_cleanup EXIT
    fi
    echo "$work"
    e2e_start sleep 300
    e2e_start bash -c "trap \"\" TERM; exec sleep 300"
    echo "${e2e_pids[*]} ${own[*]}"
    exit "$2"
  ' run "$lib" "$1" "$2"
}

cases=("0 plain" "3 plain" "0 own-trap" "4 own-trap")
report=$(mktemp)
for item in "${cases[@]}"; do
  read -r wanted mode <<< "$item"
  # Into a file: a helper left running would hold a pipe open.
  run "$wanted" "$mode" > "$report" 2>&1
  status=$?
  work=$(sed -n 1p "$report")
  pids=$(sed -n 2p "$report")
  failed=$failures
  if [ "$status" != "$wanted" ]; then
    echo "FAIL: a $mode run ending with $wanted exited with $status"
    failures=$((failures + 1))
  fi
  if [ -z "$work" ] || [ -e "$work" ]; then
    echo "FAIL: the work folder '$work' of a $mode run ending with $wanted was left behind"
    failures=$((failures + 1))
    [ -n "$work" ] && rm -rf "$work"
  fi
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: helper $pid of a $mode run ending with $wanted still runs"
      kill -KILL "$pid"
      failures=$((failures + 1))
    fi
  done
  [ "$failures" -eq "$failed" ] && passed=$((passed + 1))
done
rm -f "$report"
echo "$passed passed, $((${#cases[@]} - passed)) failed"
[ "$failures" -eq 0 ]
