#!/usr/bin/env bash
# End-to-end Tarn benchmark: one file (1 GiB by default) downloaded by nimbrel-fetch
# three times from one loopback stand-in Tarn peer (the task's own link is dead; the
# stand-in resource service names the peer) and three times from nginx as a plain
# HTTP source. Prints the median wall time, CPU time (user + system) and peak memory
# of nimbrel-fetch for each, and the Tarn / HTTP ratios. The stand-in peer runs in
# its own process, so its work is not counted. Usage: bench/e2e_tarn.sh [BUILD_FOLDER]
# Environment: E2E_SIZE_MIB (default 1024), E2E_RUNS (default 3).
set -euo pipefail
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
lab=$(cd "$build" && pwd)/bench/nimbrel-tarn-lab
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
for tool in nginx curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_tarn: $tool is missing"; exit 1; }
done
for program in "$fetch" "$lab"; do
  [ -x "$program" ] || { echo "e2e_tarn: $program is not built"; exit 1; }
done

here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

e2e_serve "$size_mib"

# The Tarn side: one stand-in peer and the resource service naming it. The lab runs
# until its standard input closes.
mkfifo "$work/lab.in" "$work/lab.out"
"$lab" "$work/www/file.bin" 1 < "$work/lab.in" > "$work/lab.out" 2> "$work/lab.err" &
e2e_pids+=($!)
exec 3> "$work/lab.in"
read -r _ service_port mirror_port key < "$work/lab.out"
dead_port=$(free_port)

for _ in $(seq "$runs"); do
  # A fresh data folder each run: the service is asked again and nothing resumes.
  e2e_measure tarn env NIMBREL_LOOPBACK_ONLY=1 NIMBREL_DATA_DIR="$work/data-$RANDOM$RANDOM" \
    NIMBREL_RESOURCE_SERVICE="127.0.0.1:$service_port" NIMBREL_RESOURCE_MIRROR="127.0.0.1:$mirror_port" \
    NIMBREL_RESOURCE_KEY="$key" "$fetch" "http://127.0.0.1:$dead_port/file.bin" "$work/out"
  e2e_measure http env NIMBREL_LOOPBACK_ONLY=1 NIMBREL_DATA_DIR="$work/data-$RANDOM$RANDOM" \
    "$fetch" "http://127.0.0.1:$port/file.bin" "$work/out"
done
exec 3>&-

echo "e2e_tarn: ${size_mib} MiB over loopback, median of $runs runs (nimbrel-fetch only)"
e2e_report tarn http
echo "tarn / http: wall $(e2e_ratio "${wall[tarn]}" "${wall[http]}")  cpu $(e2e_ratio "${cpu[tarn]}" "${cpu[http]}")"
echo "target: tarn wall <= 1.5 x http"
