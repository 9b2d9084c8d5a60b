#!/usr/bin/env bash
# End-to-end aria2 benchmark: a 1 GiB file served by nginx on loopback, behind a
# location that wants two request headers, downloaded three times each by
# nimbrel-fetch --aria2 (the aria2 task, as the download service adds a cloud file)
# and by aria2c -x16 -s16 with the same headers. Prints the median wall time, CPU
# time (user + system) and peak memory of each, and the ratio of the two.
# Usage: bench/e2e_aria2.sh [BUILD_FOLDER]
# Environment: E2E_SIZE_MIB (default 1024), E2E_RUNS (default 3).
set -euo pipefail
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
for tool in nginx aria2c curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_aria2: $tool is missing"; exit 1; }
done
[ -x "$fetch" ] || { echo "e2e_aria2: $fetch is not built"; exit 1; }

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx" "$work/out"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/www/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path $work/nginx/b; proxy_temp_path $work/nginx/p; fastcgi_temp_path $work/nginx/f;
  uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;
  server {
    listen 127.0.0.1:$port; root $work/www;
    location /cloud/ {
      if (\$http_cookie != "session=bench") { return 403; }
      if (\$http_x_token != "t0k3n") { return 403; }
      alias $work/www/;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
url="http://127.0.0.1:$port/cloud/file.bin"
expected=$(sha1sum < "$work/www/file.bin" | cut -d' ' -f1)

# measure NAME COMMAND...: one run; appends "wall cpu peak_kib" to $work/NAME.
measure() {
  local name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "e2e_aria2: $name failed"; exit 1; }
  local got
  got=$(sha1sum < "$work/out/file.bin" | cut -d' ' -f1)
  [ "$got" = "$expected" ] || { echo "e2e_aria2: $name wrote a wrong file"; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/$name"
}

for _ in $(seq "$runs"); do
  measure nimbrel env NIMBREL_DATA_DIR="$work/data-$RANDOM" "$fetch" --aria2 \
    --header 'Cookie: session=bench' --header 'X-Token: t0k3n' "$url" "$work/out"
  measure aria2c aria2c -x16 -s16 -q --allow-overwrite=true --file-allocation=none \
    --header 'Cookie: session=bench' --header 'X-Token: t0k3n' -d "$work/out" -o file.bin "$url"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A wall cpu peak
for name in nimbrel aria2c; do
  wall[$name]=$(cut -d' ' -f1 "$work/$name" | median)
  cpu[$name]=$(cut -d' ' -f2 "$work/$name" | median)
  peak[$name]=$(cut -d' ' -f3 "$work/$name" | median)
done
echo "e2e_aria2: ${size_mib} MiB over loopback with two request headers, median of $runs runs"
printf "%-10s %10s %10s %12s\n" tool "wall s" "cpu s" "peak MiB"
for name in nimbrel aria2c; do
  printf "%-10s %10s %10s %12.1f\n" "$name" "${wall[$name]}" "${cpu[$name]}" "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "nimbrel --aria2 / aria2c: wall $(ratio "${wall[nimbrel]}" "${wall[aria2c]}")  cpu $(ratio "${cpu[nimbrel]}" "${cpu[aria2c]}")"
echo "target: wall <= 1.1 x aria2c"
