#!/usr/bin/env bash
# End-to-end aria2 benchmark: a 1 GiB file served by nginx on loopback, behind a
# location that wants two request headers, downloaded three times each by
# nimbrel-fetch --aria2 (the aria2 task, as the download service adds a cloud file)
# and by aria2c -x16 -s16 with the same headers. Prints the median wall time, CPU
# time (user + system) and peak memory of each, and the ratio of the two.
# Usage: bench/e2e_aria2.sh [BUILD_FOLDER]
# Environment: E2E_SIZE_MIB (default 1024), E2E_RUNS (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
for tool in nginx aria2c curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_aria2: $tool is missing"; exit 1; }
done
[ -x "$fetch" ] || { echo "e2e_aria2: $fetch is not built"; exit 1; }

e2e_serve "$size_mib" '
    location /cloud/ {
      if ($http_cookie != "session=bench") { return 403; }
      if ($http_x_token != "t0k3n") { return 403; }
      alias @www@/;
    }'
url="http://127.0.0.1:$port/cloud/file.bin"
headers=(--header 'Cookie: session=bench' --header 'X-Token: t0k3n')

for _ in $(seq "$runs"); do
  # The data folder in the environment, not through env(1): its start would count as nimbrel's.
  NIMBREL_DATA_DIR="$work/data-$RANDOM" e2e_measure nimbrel "$fetch" --aria2 "${headers[@]}" "$url" "$work/out"
  e2e_measure aria2c aria2c -x16 -s16 -q --allow-overwrite=true --file-allocation=none "${headers[@]}" \
    -d "$work/out" -o file.bin "$url"
done

echo "e2e_aria2: ${size_mib} MiB over loopback with two request headers, median of $runs runs"
e2e_report nimbrel aria2c
echo "nimbrel --aria2 / aria2c: wall $(e2e_ratio "${wall[nimbrel]}" "${wall[aria2c]}")  cpu $(e2e_ratio "${cpu[nimbrel]}" "${cpu[aria2c]}")"
echo "target: wall <= 1.1 x aria2c"
