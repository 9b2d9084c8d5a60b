#!/usr/bin/env bash
# End-to-end download benchmark against nginx on loopback, in four cases, each tool
# run E2E_RUNS times in turn (median reported):
#   http     E2E_SIZE_MIB (1024) MiB: nimbrel-fetch, aria2c -x16 -s16 and curl;
#   small    100 MiB: nimbrel-fetch and curl;
#   latency  200 MiB through nimbrel-latency-proxy, which holds the first byte of
#            every answer E2E_LATENCY_MS (50) ms: nimbrel-fetch and curl;
#   https    E2E_SIZE_MIB MiB over TLS (a throw-away CA): nimbrel-fetch and curl.
# Prints wall time, CPU time (user + system) and peak memory of each, nimbrel's
# ratios, and the targets. Usage: bench/e2e_http.sh [BUILD_FOLDER]
set -euo pipefail
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
proxy=$(cd "$build" && pwd)/bench/nimbrel-latency-proxy
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
latency_ms=${E2E_LATENCY_MS:-50}
for tool in nginx aria2c curl openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_http: $tool is missing"; exit 1; }
done
for program in "$fetch" "$proxy"; do
  [ -x "$program" ] || { echo "e2e_http: $program is not built"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/www" "$work/nginx" "$work/out" "$work/tls"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/www/file.bin"
head -c $((100 * 1048576)) "$work/www/file.bin" > "$work/www/f100.bin"
head -c $((200 * 1048576)) "$work/www/file.bin" > "$work/www/f200.bin"

# A CA and a server certificate for 127.0.0.1.
(
  cd "$work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=e2e CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
) >/dev/null 2>&1 || { echo "e2e_http: cannot make the certificates"; exit 1; }

port=$(free_port)
tls_port=$(free_port)
proxy_port=$(free_port)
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
  server {
    listen 127.0.0.1:$tls_port ssl; root $work/www;
    ssl_certificate $work/tls/server.pem; ssl_certificate_key $work/tls/server.key;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
"$proxy" "$proxy_port" "$port" "$latency_ms" &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$proxy_port/" && break; sleep 0.05; done

declare -A expected
for name in file.bin f100.bin f200.bin; do
  expected[$name]=$(sha1sum < "$work/www/$name" | cut -d' ' -f1)
done

# measure CASE TOOL FILE COMMAND...: one run writing $work/out/FILE; appends
# "wall cpu peak_kib" to $work/CASE.TOOL.
measure() {
  local case_name=$1 tool=$2 file=$3
  shift 3
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 ||
    { echo "e2e_http: $tool failed in the $case_name case"; exit 1; }
  local got
  got=$(sha1sum < "$work/out/$file" | cut -d' ' -f1)
  [ "$got" = "${expected[$file]}" ] || { echo "e2e_http: $tool wrote a wrong file in the $case_name case"; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/$case_name.$tool"
}
# nimbrel-fetch with a fresh data folder (no saved state) for each run.
nimbrel() { echo env NIMBREL_DATA_DIR="$work/data-$1-$run" NIMBREL_CA_FILE="$work/tls/ca.pem" "$fetch" "$2" "$work/out"; }

for run in $(seq "$runs"); do
  measure http nimbrel file.bin $(nimbrel http "http://127.0.0.1:$port/file.bin")
  measure http aria2c file.bin aria2c -x16 -s16 -q --allow-overwrite=true --file-allocation=none -d "$work/out" \
    -o file.bin "http://127.0.0.1:$port/file.bin"
  measure http curl file.bin curl -s -o "$work/out/file.bin" "http://127.0.0.1:$port/file.bin"
  measure small nimbrel f100.bin $(nimbrel small "http://127.0.0.1:$port/f100.bin")
  measure small curl f100.bin curl -s -o "$work/out/f100.bin" "http://127.0.0.1:$port/f100.bin"
  measure latency nimbrel f200.bin $(nimbrel latency "http://127.0.0.1:$proxy_port/f200.bin")
  measure latency curl f200.bin curl -s -o "$work/out/f200.bin" "http://127.0.0.1:$proxy_port/f200.bin"
  measure https nimbrel file.bin $(nimbrel https "https://127.0.0.1:$tls_port/file.bin")
  measure https curl file.bin curl -s --cacert "$work/tls/ca.pem" -o "$work/out/file.bin" \
    "https://127.0.0.1:$tls_port/file.bin"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { cut -d' ' -f"$2" "$work/$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
report() {
  local case_name=$1 title=$2
  shift 2
  echo "== $title (median of $runs runs)"
  printf "%-10s %10s %10s %12s\n" tool "wall s" "cpu s" "peak MiB"
  for tool in "$@"; do
    printf "%-10s %10s %10s %12.1f\n" "$tool" "$(column "$case_name.$tool" 1)" "$(column "$case_name.$tool" 2)" \
      "$(awk -v k="$(column "$case_name.$tool" 3)" 'BEGIN { print k / 1024 }')"
  done
  for tool in "$@"; do
    [ "$tool" = nimbrel ] && continue
    echo "nimbrel / $tool: wall $(ratio "$(column "$case_name.nimbrel" 1)" "$(column "$case_name.$tool" 1)")" \
      " cpu $(ratio "$(column "$case_name.nimbrel" 2)" "$(column "$case_name.$tool" 2)")"
  done
}
report http "http, $size_mib MiB" nimbrel aria2c curl
report small "http, 100 MiB" nimbrel curl
report latency "http, 200 MiB, first byte of every answer held $latency_ms ms" nimbrel curl
report https "https, $size_mib MiB" nimbrel curl
echo "targets: http wall <= 0.5 x aria2c, cpu <= aria2c, peak < 64 MiB; 100 MiB wall <= 1.0 x curl;" \
  "latency wall <= 1.1 x curl; https wall <= 1.15 x curl, peak < 32 MiB"
