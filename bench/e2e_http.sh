#!/usr/bin/env bash
# End-to-end download benchmark against nginx on loopback, in four cases, each tool
# run E2E_RUNS times in turn (medians reported):
#   http     E2E_SIZE_MIB (1024) MiB: nimbrel-fetch, aria2c -x16 -s16 and curl;
#   100 MiB  nimbrel-fetch and curl;
#   latency  200 MiB through nimbrel-latency-proxy, which holds the first byte of
#            every answer E2E_LATENCY_MS (50) ms: nimbrel-fetch and curl;
#   https    E2E_SIZE_MIB MiB over TLS (a throw-away CA): nimbrel-fetch and curl.
# Prints wall time, CPU time (user + system) and peak memory of each, nimbrel's
# ratios, and the targets. Usage: bench/e2e_http.sh [BUILD_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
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

e2e_serve "$size_mib"
e2e_serve_tls
head -c $((100 * 1048576)) "$work/www/file.bin" > "$work/www/f100.bin"
head -c $((200 * 1048576)) "$work/www/file.bin" > "$work/www/f200.bin"
expected100=$(sha1sum < "$work/www/f100.bin" | cut -d' ' -f1)
expected200=$(sha1sum < "$work/www/f200.bin" | cut -d' ' -f1)
proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
e2e_start "$proxy" "$proxy_port" "$port" "$latency_ms"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$proxy_port/" && break; sleep 0.05; done

# nimbrel-fetch with one data folder, as an installed engine has its database: each
# run starts from nothing all the same, since the file it would resume is gone.
nimbrel=(env NIMBREL_CA_FILE="$work/tls/ca.pem" NIMBREL_DATA_DIR="$work/data" "$fetch")

for _ in $(seq "$runs"); do
  url="http://127.0.0.1:$port/file.bin"
  e2e_measure nimbrel "${nimbrel[@]}" "$url" "$work/out"
  e2e_measure aria2c aria2c -x16 -s16 -q --allow-overwrite=true --file-allocation=none -d "$work/out" -o file.bin "$url"
  e2e_measure curl curl -s -o "$work/out/file.bin" "$url"

  url="http://127.0.0.1:$port/f100.bin"
  e2e_file=f100.bin e2e_expected=$expected100 e2e_measure nimbrel-100 "${nimbrel[@]}" "$url" "$work/out"
  e2e_file=f100.bin e2e_expected=$expected100 e2e_measure curl-100 curl -s -o "$work/out/f100.bin" "$url"

  url="http://127.0.0.1:$proxy_port/f200.bin"
  e2e_file=f200.bin e2e_expected=$expected200 e2e_measure nimbrel-lat "${nimbrel[@]}" "$url" "$work/out"
  e2e_file=f200.bin e2e_expected=$expected200 e2e_measure curl-lat curl -s -o "$work/out/f200.bin" "$url"

  url="https://127.0.0.1:$tls_port/file.bin"
  e2e_measure nimbrel-tls "${nimbrel[@]}" "$url" "$work/out"
  e2e_measure curl-tls curl -s --cacert "$work/tls/ca.pem" -o "$work/out/file.bin" "$url"
done

ratios() {
  echo "$1 / $2: wall $(e2e_ratio "${wall[$1]}" "${wall[$2]}")  cpu $(e2e_ratio "${cpu[$1]}" "${cpu[$2]}")"
}
echo "e2e_http: median of $runs runs over loopback"
echo "== http, ${size_mib} MiB"
e2e_report nimbrel aria2c curl
ratios nimbrel aria2c
ratios nimbrel curl
echo "== http, 100 MiB"
e2e_report nimbrel-100 curl-100
ratios nimbrel-100 curl-100
echo "== http, 200 MiB, the first byte of every answer held ${latency_ms} ms"
e2e_report nimbrel-lat curl-lat
ratios nimbrel-lat curl-lat
echo "== https, ${size_mib} MiB"
e2e_report nimbrel-tls curl-tls
ratios nimbrel-tls curl-tls
echo "targets: http wall <= 0.5 x aria2c, cpu <= aria2c, peak < 64 MiB; 100 MiB wall <= 1.0 x curl;" \
  "latency wall <= 1.1 x curl; https wall <= 1.15 x curl, peak < 32 MiB"
