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

work=$(mktemp -d)
nginx_pid=
lab_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$lab_pid" ] && kill "$lab_pid" 2>/dev/null && wait "$lab_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/www" "$work/nginx" "$work/out"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/www/file.bin"
expected=$(sha1sum < "$work/www/file.bin" | cut -d' ' -f1)

port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path $work/nginx/b; proxy_temp_path $work/nginx/p; fastcgi_temp_path $work/nginx/f;
  uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

# The Tarn side: one stand-in peer and the resource service naming it. The lab runs
# until its standard input closes.
mkfifo "$work/lab.in" "$work/lab.out"
"$lab" "$work/www/file.bin" 1 < "$work/lab.in" > "$work/lab.out" 2> "$work/lab.err" &
lab_pid=$!
exec 3> "$work/lab.in"
read -r _ service_port mirror_port key < "$work/lab.out"
dead_port=$(free_port)

# measure NAME COMMAND...: one run; appends "wall cpu peak_kib" to $work/NAME.
measure() {
  local name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "e2e_tarn: $name failed"; exit 1; }
  local got
  got=$(sha1sum < "$work/out/file.bin" | cut -d' ' -f1)
  [ "$got" = "$expected" ] || { echo "e2e_tarn: $name wrote a wrong file"; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/$name"
}

for _ in $(seq "$runs"); do
  # A fresh data folder each run: the service is asked again and nothing resumes.
  measure tarn env NIMBREL_LOOPBACK_ONLY=1 NIMBREL_DATA_DIR="$work/data-$RANDOM$RANDOM" \
    NIMBREL_RESOURCE_SERVICE="127.0.0.1:$service_port" NIMBREL_RESOURCE_MIRROR="127.0.0.1:$mirror_port" \
    NIMBREL_RESOURCE_KEY="$key" "$fetch" "http://127.0.0.1:$dead_port/file.bin" "$work/out"
  measure http env NIMBREL_LOOPBACK_ONLY=1 NIMBREL_DATA_DIR="$work/data-$RANDOM$RANDOM" \
    "$fetch" "http://127.0.0.1:$port/file.bin" "$work/out"
done
exec 3>&-

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A wall cpu peak
for name in tarn http; do
  wall[$name]=$(cut -d' ' -f1 "$work/$name" | median)
  cpu[$name]=$(cut -d' ' -f2 "$work/$name" | median)
  peak[$name]=$(cut -d' ' -f3 "$work/$name" | median)
done
echo "e2e_tarn: ${size_mib} MiB over loopback, median of $runs runs (nimbrel-fetch only)"
printf "%-10s %10s %10s %12s\n" source "wall s" "cpu s" "peak MiB"
for name in tarn http; do
  printf "%-10s %10s %10s %12.1f\n" "$name" "${wall[$name]}" "${cpu[$name]}" "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "tarn / http: wall $(ratio "${wall[tarn]}" "${wall[http]}")  cpu $(ratio "${cpu[tarn]}" "${cpu[http]}")"
echo "target: tarn wall <= 1.5 x http"
