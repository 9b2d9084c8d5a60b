#!/usr/bin/env bash
# End-to-end download benchmark: a 1 GiB file served by nginx on loopback is
# downloaded three times each by nimbrel-fetch, by aria2c -x16 -s16 and by curl.
# Prints the median wall time, CPU time (user + system) and peak memory of each, and
# nimbrel-fetch's ratios to the other two. Usage: bench/e2e_http.sh [BUILD_FOLDER]
# Environment: E2E_SIZE_MIB (default 1024), E2E_RUNS (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
for tool in nginx aria2c curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_http: $tool is missing"; exit 1; }
done
[ -x "$fetch" ] || { echo "e2e_http: $fetch is not built"; exit 1; }

e2e_serve "$size_mib"
url="http://127.0.0.1:$port/file.bin"

for _ in $(seq "$runs"); do
  e2e_measure nimbrel env NIMBREL_DATA_DIR="$work/data-$RANDOM" "$fetch" "$url" "$work/out"
  e2e_measure aria2c aria2c -x16 -s16 -q --allow-overwrite=true --file-allocation=none -d "$work/out" -o file.bin "$url"
  e2e_measure curl curl -s -o "$work/out/file.bin" "$url"
done

echo "e2e_http: ${size_mib} MiB over loopback, median of $runs runs"
e2e_report nimbrel aria2c curl
echo "nimbrel / aria2c: wall $(e2e_ratio "${wall[nimbrel]}" "${wall[aria2c]}")  cpu $(e2e_ratio "${cpu[nimbrel]}" "${cpu[aria2c]}")"
echo "nimbrel / curl:   wall $(e2e_ratio "${wall[nimbrel]}" "${wall[curl]}")  cpu $(e2e_ratio "${cpu[nimbrel]}" "${cpu[curl]}")"
echo "targets: wall <= 1.0 x aria2c and <= 1.5 x curl, cpu <= aria2c, peak < 64 MiB"
