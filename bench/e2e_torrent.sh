#!/usr/bin/env bash
# End-to-end BitTorrent benchmark: a 1 GiB single-file torrent (1 MiB pieces) seeded
# by one libtorrent peer on loopback is downloaded three times each by nimbrel-fetch
# (given the seeder with --peer), by a libtorrent leecher (connecting to it) and by
# aria2c (finding it through a stand-in tracker), all from the same seeder in the
# same run. Prints the median wall time, CPU time (user + system) and peak memory of
# each, and nimbrel-fetch's ratios to the other two.
# Usage: bench/e2e_torrent.sh [BUILD_FOLDER]
# Environment: E2E_SIZE_MIB (default 1024), E2E_RUNS (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
peer_script=$here/../tests/support/bt_peer.py
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
for tool in mktorrent aria2c /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "e2e_torrent: $tool is missing"; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "e2e_torrent: python3-libtorrent is missing"; exit 1; }
[ -x "$fetch" ] || { echo "e2e_torrent: $fetch is not built"; exit 1; }

work=$(mktemp -d)
seeder_pid=
tracker_pid=
# A killed helper's wait reports its signal: under set -e that must not end the
# clean-up before the work folder (gigabytes) is removed.
cleanup() {
  if [ -n "$seeder_pid" ]; then kill "$seeder_pid" 2>/dev/null; wait "$seeder_pid" 2>/dev/null || true; fi
  if [ -n "$tracker_pid" ]; then kill "$tracker_pid" 2>/dev/null; wait "$tracker_pid" 2>/dev/null || true; fi
  e2e_cleanup
}
trap cleanup EXIT

# wait_for_line FILE PREFIX: the first line of FILE starting with PREFIX (60 s at most).
wait_for_line() {
  for _ in $(seq 600); do
    if grep -q "^$2" "$1" 2>/dev/null; then grep -m1 "^$2" "$1"; return 0; fi
    sleep 0.1
  done
  echo "e2e_torrent: no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
free_port() { /usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('$1',0)); print(s.getsockname()[1])"; }

mkdir -p "$work/data" "$work/out"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/data/file.bin"
mktorrent -l 20 -o "$work/file.torrent" "$work/data/file.bin" >/dev/null
expected=$(sha1sum < "$work/data/file.bin" | cut -d' ' -f1)

# The seeder checks its data before it says "ready", so every round finds it warm.
/usr/bin/python3 "$peer_script" --torrent "$work/file.torrent" --save "$work/data" --listen 127.0.0.2:0 \
  --seed --fast --time 36000 > "$work/seeder.log" 2>&1 &
seeder_pid=$!
seeder_port=$(wait_for_line "$work/seeder.log" "listening" | cut -d' ' -f3)
wait_for_line "$work/seeder.log" "ready" >/dev/null
/usr/bin/python3 "$here/stub_tracker.py" 0 "127.0.0.2:$seeder_port" > "$work/tracker.log" 2>&1 &
tracker_pid=$!
tracker_port=$(wait_for_line "$work/tracker.log" "listening" | cut -d' ' -f2)

for _ in $(seq "$runs"); do
  e2e_measure nimbrel env NIMBREL_LOOPBACK_ONLY=1 NIMBREL_DATA_DIR="$work/state-$RANDOM" NIMBREL_LISTEN_PORT=0 \
    "$fetch" --timeout 600 --peer "127.0.0.2:$seeder_port" "$work/file.torrent" "$work/out"
  e2e_measure libtorrent /usr/bin/python3 "$peer_script" --torrent "$work/file.torrent" --save "$work/out" \
    --listen 127.0.0.3:0 --connect "127.0.0.2:$seeder_port" --exit-when-done --time 600
  e2e_measure aria2c aria2c -q -d "$work/out" --interface=127.0.0.4 --listen-port="$(free_port 127.0.0.4)" \
    --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false --disable-ipv6=true \
    --seed-time=0 --file-allocation=none --bt-tracker="http://127.0.0.1:$tracker_port/announce" \
    --bt-exclude-tracker='*' "$work/file.torrent"
done

echo "e2e_torrent: ${size_mib} MiB torrent, 1 MiB pieces, one libtorrent seeder on loopback, median of $runs runs"
e2e_report nimbrel libtorrent aria2c
for name in nimbrel libtorrent aria2c; do echo "$name runs (wall cpu peak KiB): $(paste -sd'|' "$work/$name")"; done
echo "nimbrel / aria2c:     wall $(e2e_ratio "${wall[nimbrel]}" "${wall[aria2c]}")  cpu $(e2e_ratio "${cpu[nimbrel]}" "${cpu[aria2c]}")"
echo "nimbrel / libtorrent: wall $(e2e_ratio "${wall[nimbrel]}" "${wall[libtorrent]}")  cpu $(e2e_ratio "${cpu[nimbrel]}" "${cpu[libtorrent]}")"
echo "targets: wall <= 1.0 x aria2c and <= 1.25 x libtorrent, cpu <= libtorrent, peak < 96 MiB"
