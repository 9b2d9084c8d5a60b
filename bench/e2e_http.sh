#!/usr/bin/env bash
# End-to-end download benchmark against nginx on loopback, in seven cases, each tool
# run E2E_RUNS times in turn (medians reported):
#   http     E2E_SIZE_MIB (1024) MiB: nimbrel-fetch, aria2c -x16 -s16 and curl;
#   100 MiB  nimbrel-fetch and curl;
#   latency  200 MiB through nimbrel-latency-proxy, which holds the first byte of
#            every answer E2E_LATENCY_MS (50) ms: nimbrel-fetch and curl;
#   https    E2E_SIZE_MIB MiB over TLS (a throw-away CA): nimbrel-fetch and curl;
#   1 MiB and 10 MiB  nimbrel-fetch and curl, E2E_SMALL_RUNS (15) times each, as
#            their times are short and noisy;
#   six at once  six nimbrel-fetch processes (each with its own data folder) fetching
#            200 MiB at the same time, against six curls; wall until the last ends,
#            CPU and peak memory summed over the six. nimbrel-fetch ends once its
#            file and state are on the disk, curl once its bytes are in the page
#            cache: the row "disk" (six dd copies of the file, each flushed with
#            fdatasync, at once) is what the disk itself takes to store the 1.2 GiB.
# Prints wall time, CPU time (user + system) and peak memory of each, nimbrel's
# ratios, what nginx served for nimbrel's runs (requests, connections and bytes
# sent over the file's size, from its access log), and the targets.
# E2E_CASES picks the cases (default "small six http 100 latency https"; small is
# 1 MiB and 10 MiB, http the E2E_SIZE_MIB one).
# Usage: bench/e2e_http.sh [BUILD_FOLDER]
set -euo pipefail
export NIMBREL_LOOPBACK_ONLY=1  # the engine refuses any destination but loopback
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
proxy=$(cd "$build" && pwd)/bench/nimbrel-latency-proxy
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
small_runs=${E2E_SMALL_RUNS:-15}
latency_ms=${E2E_LATENCY_MS:-50}
cases=" ${E2E_CASES:-small six http 100 latency https} "
# wants CASE: true when CASE is one of the cases picked.
wants() { [[ $cases == *" $1 "* ]]; }
for tool in nginx aria2c curl openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_http: $tool is missing"; exit 1; }
done
for program in "$fetch" "$proxy"; do
  [ -x "$program" ] || { echo "e2e_http: $program is not built"; exit 1; }
done

e2e_serve "$size_mib"
if wants https; then e2e_serve_tls; fi
head -c $((100 * 1048576)) "$work/www/file.bin" > "$work/www/f100.bin"
head -c $((200 * 1048576)) "$work/www/file.bin" > "$work/www/f200.bin"
expected100=$(sha1sum < "$work/www/f100.bin" | cut -d' ' -f1)
expected200=$(sha1sum < "$work/www/f200.bin" | cut -d' ' -f1)
head -c 1048576 "$work/www/file.bin" > "$work/www/f1.bin"
head -c $((10 * 1048576)) "$work/www/file.bin" > "$work/www/f10.bin"
expected1=$(sha1sum < "$work/www/f1.bin" | cut -d' ' -f1)
expected10=$(sha1sum < "$work/www/f10.bin" | cut -d' ' -f1)
if wants latency; then
  proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  e2e_start "$proxy" "$proxy_port" "$port" "$latency_ms"
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$proxy_port/" && break; sleep 0.05; done
fi

# nimbrel-fetch with one data folder, as an installed engine has its database: each
# run starts from nothing all the same, since the file it would resume is gone. Its
# settings are in the environment rather than given through env(1), whose own start
# (a few milliseconds, a tenth of the 1 MiB case) would be counted as nimbrel's.
export NIMBREL_CA_FILE="$work/tls/ca.pem" NIMBREL_DATA_DIR="$work/data"
nimbrel=("$fetch")

# served NAME SIZE COMMAND...: e2e_measure, and what nginx served for the run
# ("requests connections bytes_sent/SIZE") appended to $work/NAME.served.
served() {
  local name=$1 size=$2 mark
  shift 2
  mark=$(e2e_log_mark)
  e2e_measure "$name" "$@"
  e2e_served_since "$mark" | awk -v size="$size" '{ printf "%d %d %.4f\n", $1, $2, $3 / size }' >> "$work/$name.served"
}

# six NAME KIND: six downloads of f200.bin at once, KIND nimbrel, curl or disk (six
# copies of the served file, each flushed); appends "wall cpu peak_kib" (CPU and
# peaks summed) to $work/NAME.
six() {
  local name=$1 kind=$2 i started ended
  local url="http://127.0.0.1:$port/f200.bin"
  rm -rf "$work/out" && mkdir -p "$work/out"
  for i in $(seq 6); do mkdir -p "$work/out/$i" "$work/data-six-$i"; done
  sync
  local pids=()
  started=$(date +%s%N)
  for i in $(seq 6); do
    if [ "$kind" = nimbrel ]; then
      NIMBREL_DATA_DIR="$work/data-six-$i" /usr/bin/time -f "%U %S %M" -o "$work/six-time.$i" \
        "$fetch" "$url" "$work/out/$i" >/dev/null 2>&1 &
    elif [ "$kind" = disk ]; then
      /usr/bin/time -f "%U %S %M" -o "$work/six-time.$i" dd if="$work/www/f200.bin" of="$work/out/$i/f200.bin" \
        bs=1M conv=fdatasync status=none >/dev/null 2>&1 &
    else
      /usr/bin/time -f "%U %S %M" -o "$work/six-time.$i" curl -s -o "$work/out/$i/f200.bin" "$url" >/dev/null 2>&1 &
    fi
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || { echo "e2e: $name failed"; exit 1; }; done
  ended=$(date +%s%N)
  for i in $(seq 6); do
    [ "$(sha1sum < "$work/out/$i/f200.bin" | cut -d' ' -f1)" = "$expected200" ] || { echo "e2e: $name wrote a wrong file"; exit 1; }
  done
  cat "$work"/six-time.* | awk -v ns=$((ended - started)) '{ cpu += $1 + $2; peak += $3 }
    END { printf "%.3f %.3f %d\n", ns / 1e9, cpu, peak }' >> "$work/$name"
}

wants small && for _ in $(seq "$small_runs"); do
  url="http://127.0.0.1:$port/f1.bin"
  e2e_file=f1.bin e2e_expected=$expected1 served nimbrel-1 1048576 "${nimbrel[@]}" "$url" "$work/out"
  e2e_file=f1.bin e2e_expected=$expected1 e2e_measure curl-1 curl -s -o "$work/out/f1.bin" "$url"
  url="http://127.0.0.1:$port/f10.bin"
  e2e_file=f10.bin e2e_expected=$expected10 served nimbrel-10 10485760 "${nimbrel[@]}" "$url" "$work/out"
  e2e_file=f10.bin e2e_expected=$expected10 e2e_measure curl-10 curl -s -o "$work/out/f10.bin" "$url"
done

for _ in $(seq "$runs"); do
  if wants six; then
    six nimbrel-six nimbrel
    six curl-six curl
    six disk-six disk
  fi

  if wants http; then
    url="http://127.0.0.1:$port/file.bin"
    served nimbrel $((size_mib * 1048576)) "${nimbrel[@]}" "$url" "$work/out"
    e2e_measure aria2c aria2c -x16 -s16 -q --allow-overwrite=true --file-allocation=none -d "$work/out" -o file.bin "$url"
    e2e_measure curl curl -s -o "$work/out/file.bin" "$url"
  fi

  if wants 100; then
    url="http://127.0.0.1:$port/f100.bin"
    e2e_file=f100.bin e2e_expected=$expected100 served nimbrel-100 104857600 "${nimbrel[@]}" "$url" "$work/out"
    e2e_file=f100.bin e2e_expected=$expected100 e2e_measure curl-100 curl -s -o "$work/out/f100.bin" "$url"
  fi

  if wants latency; then
    url="http://127.0.0.1:$proxy_port/f200.bin"
    e2e_file=f200.bin e2e_expected=$expected200 e2e_measure nimbrel-lat "${nimbrel[@]}" "$url" "$work/out"
    e2e_file=f200.bin e2e_expected=$expected200 e2e_measure curl-lat curl -s -o "$work/out/f200.bin" "$url"
  fi

  if wants https; then
    url="https://127.0.0.1:$tls_port/file.bin"
    e2e_measure nimbrel-tls "${nimbrel[@]}" "$url" "$work/out"
    e2e_measure curl-tls curl -s --cacert "$work/tls/ca.pem" -o "$work/out/file.bin" "$url"
  fi
done

ratios() {
  echo "$1 / $2: wall $(e2e_ratio "${wall[$1]}" "${wall[$2]}")  cpu $(e2e_ratio "${cpu[$1]}" "${cpu[$2]}")"
}
# What nginx served for a tool's runs: the median of each figure.
served_report() {
  echo "$1 served: requests $(cut -d' ' -f1 "$work/$1.served" | e2e_median)," \
    "connections $(cut -d' ' -f2 "$work/$1.served" | e2e_median)," \
    "bytes sent / file $(cut -d' ' -f3 "$work/$1.served" | e2e_median) (most $(cut -d' ' -f3 "$work/$1.served" | sort -n | tail -1))"
}
echo "e2e_http: median of $runs runs over loopback ($small_runs for 1 MiB and 10 MiB)"
if wants small; then
  echo "== http, 1 MiB"
  e2e_report nimbrel-1 curl-1
  ratios nimbrel-1 curl-1
  served_report nimbrel-1
  echo "== http, 10 MiB"
  e2e_report nimbrel-10 curl-10
  ratios nimbrel-10 curl-10
  served_report nimbrel-10
fi
if wants six; then
  echo "== http, six processes fetching 200 MiB each at once (CPU and peak summed; disk: six copies flushed)"
  e2e_report nimbrel-six curl-six disk-six
  ratios nimbrel-six curl-six
  ratios nimbrel-six disk-six
fi
if wants http; then
  echo "== http, ${size_mib} MiB"
  e2e_report nimbrel aria2c curl
  ratios nimbrel aria2c
  ratios nimbrel curl
  served_report nimbrel
fi
if wants 100; then
  echo "== http, 100 MiB"
  e2e_report nimbrel-100 curl-100
  ratios nimbrel-100 curl-100
  served_report nimbrel-100
fi
if wants latency; then
  echo "== http, 200 MiB, the first byte of every answer held ${latency_ms} ms"
  e2e_report nimbrel-lat curl-lat
  ratios nimbrel-lat curl-lat
fi
if wants https; then
  echo "== https, ${size_mib} MiB"
  e2e_report nimbrel-tls curl-tls
  ratios nimbrel-tls curl-tls
fi
echo "targets: http wall <= 0.5 x aria2c, cpu <= aria2c, peak < 64 MiB; 100 MiB wall <= 1.0 x curl;" \
  "latency wall <= 1.1 x curl; https wall <= 1.15 x curl, peak < 32 MiB;" \
  "1 MiB and 10 MiB wall <= 1.1 x curl, 1 MiB one request, served <= the file + 64 KiB;" \
  "six at once wall <= 1.1 x six curls; ${size_mib} MiB and 100 MiB served within 1 % of the file"
