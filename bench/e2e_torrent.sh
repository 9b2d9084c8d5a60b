#!/usr/bin/env bash
# End-to-end BitTorrent benchmark, each case seeded by one libtorrent peer on
# loopback and downloaded several times by nimbrel-fetch (given the seeder with
# --peer), by a libtorrent leecher (connecting to it) and by aria2c (finding it
# through a stand-in tracker), all from the same seeder in the same run, the tools
# taking turns:
#   large:  one file of 1 GiB, 1 MiB pieces;
#   small:  2,000 files of 2 to 18 KiB (about 20 MB) in 20 folders, mktorrent's
#           default pieces (256 KiB);
#   filesN: N files of 1 to 4 KiB in nested folders (three levels, 100 files to a
#           folder), mktorrent's default pieces; also the milliseconds per file
#           (2,000, 10,000 and 50,000 by default: how the cost grows with the count);
#   layout:N:F:ORDER:SIZES:PIECE_KIB:SELECTION  N files in folders of F files, named
#           within their folder as cameras and exports name them ("file 0000.bin"
#           in every folder), a folder's files consecutive in the torrent or spread
#           through it (ORDER consecutive or spread), of SIZES bytes (MIN-MAX), pieces
#           of PIECE_KIB KiB, every file or a tenth of them downloaded (SELECTION all
#           or tenth; bench/layout_torrent.py writes them);
#   grid:   the layouts of E2E_GRID: at 10,000 files one dimension at a time away
#           from 100 files a folder, consecutive, 1-4 KiB, 256 KiB pieces, all files
#           (files a folder 1 and 1,000; spread; 100 B-1 KiB and 16-64 KiB; pieces of
#           16 KiB and 4 MiB; a tenth; spread with 4 MiB pieces), and at 50,000 files
#           the ones that cost the most per file (the base, 1 file a folder, spread,
#           100 B-1 KiB, 4 MiB pieces, a tenth). Every value of every dimension
#           appears; the full cross product (hundreds of layouts) would take hours.
# Every run must write every file it downloads byte-identical. The downloading tools
# run with an open-file limit (soft and hard) of E2E_NOFILE, a desktop session's
# usual default. Prints the median wall time, CPU time (user + system) and peak
# memory of each tool, what the seeder spent serving it (its CPU time over the
# download, all its threads; a seeder that is ready only serves), the spread of the
# tool's wall and CPU times over the runs ((max - min) / median) and the
# milliseconds per file, and nimbrel-fetch's ratios to the other two; the grid and
# the layouts end with a table of every layout.
# On a machine of 6 cores or more the seeder runs on its last two and the tools on
# the others: on a network the seeder is another machine, and sharing cores with a
# tool's threads made its CPU time grow with the crowding (10,000 files: 25 ticks
# serving us on cores of its own, 35 on shared ones; 20 and 26 serving libtorrent).
# A virtual machine may give two of its cores one physical core without saying so
# (/sys shows no siblings): the seeder then shares with a tool's threads all the
# same, and the tools' times spread wider. Name its cores with E2E_SEEDER_CORES and
# E2E_TOOL_CORES, pairs found by timing a cache line passed between two cores
# (about 60-100 ns between siblings, 250 ns between others on our CI host), just
# before the run: the host may move them (1 and 7, 2 and 4, 3 and 6 one day; only
# 2 and 4 the next).
# Usage: bench/e2e_torrent.sh [BUILD_FOLDER]
# Environment: E2E_SIZE_MIB (default 1024), E2E_RUNS (default 3), E2E_CASES
# (default "large small files2000 files10000 files50000 grid"), E2E_GRID (the grid's
# layouts), E2E_NOFILE (default 1024), E2E_SEEDER_CORES and E2E_TOOL_CORES (taskset
# core lists; "all" for no pinning).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_lib.sh"
build=${1:-build}
fetch=$(cd "$build" && pwd)/bench/nimbrel-fetch
peer_script=$here/../tests/support/bt_peer.py
size_mib=${E2E_SIZE_MIB:-1024}
runs=${E2E_RUNS:-3}
cases=${E2E_CASES:-large small files2000 files10000 files50000 grid}
grid=${E2E_GRID:-layout:10000:100:consecutive:1024-4096:256:all layout:10000:1:consecutive:1024-4096:256:all
layout:10000:1000:consecutive:1024-4096:256:all layout:10000:100:spread:1024-4096:256:all
layout:10000:100:consecutive:100-1024:256:all layout:10000:100:consecutive:16384-65536:256:all
layout:10000:100:consecutive:1024-4096:16:all layout:10000:100:consecutive:1024-4096:4096:all
layout:10000:100:consecutive:1024-4096:256:tenth layout:10000:100:spread:1024-4096:4096:all
layout:50000:100:consecutive:1024-4096:256:all layout:50000:1:consecutive:1024-4096:256:all
layout:50000:100:spread:1024-4096:256:all layout:50000:100:consecutive:100-1024:256:all
layout:50000:100:consecutive:1024-4096:4096:all layout:50000:100:consecutive:1024-4096:256:tenth}
expanded=()
for kind in $cases; do
  if [ "$kind" = grid ]; then expanded+=($grid); else expanded+=("$kind"); fi
done
nofile=${E2E_NOFILE:-1024}
cores=$(nproc)
if [ "$cores" -ge 6 ]; then
  seeder_cores=${E2E_SEEDER_CORES:-$((cores - 2))-$((cores - 1))}
  tool_cores=${E2E_TOOL_CORES:-0-$((cores - 3))}
else
  seeder_cores=${E2E_SEEDER_CORES:-all}
  tool_cores=${E2E_TOOL_CORES:-all}
fi
seeder_pin=() tool_pin=()
[ "$seeder_cores" = all ] || seeder_pin=(taskset -c "$seeder_cores")
[ "$tool_cores" = all ] || tool_pin=(taskset -c "$tool_cores")
for tool in mktorrent aria2c /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "e2e_torrent: $tool is missing"; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "e2e_torrent: python3-libtorrent is missing"; exit 1; }
[ -x "$fetch" ] || { echo "e2e_torrent: $fetch is not built"; exit 1; }

work=$(mktemp -d)
helpers=()
# The seeders first, then the shared clean-up (the work folder holds gigabytes),
# with the run's own exit status.
cleanup() {
  local status=$?
  e2e_stop "${helpers[@]}"
  e2e_cleanup "$status"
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

# seed NAME TORRENT DATA: a libtorrent seeder of TORRENT on 127.0.0.2 and a stand-in
# tracker naming it; sets seeder_pid, seeder_port and tracker_port. The seeder checks
# its data before it says "ready", so every round finds it warm.
seed() {
  local name=$1 torrent=$2 data=$3
  "${seeder_pin[@]}" /usr/bin/python3 "$peer_script" --torrent "$torrent" --save "$data" --listen 127.0.0.2:0 \
    --seed --fast --time 36000 > "$work/$name-seeder.log" 2>&1 &
  seeder_pid=$!
  helpers+=($!)
  seeder_port=$(wait_for_line "$work/$name-seeder.log" "listening" | cut -d' ' -f3)
  wait_for_line "$work/$name-seeder.log" "ready" >/dev/null
  /usr/bin/python3 "$here/stub_tracker.py" 0 "127.0.0.2:$seeder_port" > "$work/$name-tracker.log" 2>&1 &
  helpers+=($!)
  tracker_port=$(wait_for_line "$work/$name-tracker.log" "listening" | cut -d' ' -f2)
}

# The seeder's threads and their time on a CPU so far, nanoseconds: "tid ns" a line.
# Clock ticks (10 ms) were too coarse for a seeder that spends 0.2 s on a download.
seeder_threads() {
  local task
  for task in /proc/"$seeder_pid"/task/*; do
    read -r ns _ < "$task/schedstat" 2>/dev/null && echo "${task##*/} $ns"
  done
}

# seeder_spent BEFORE AFTER: the seeder's CPU seconds between two seeder_threads
# lists (a thread that ended in between is left out: the seeder keeps its threads).
seeder_spent() {
  awk 'NR == FNR { before[$1] = $2; next } { spent += $2 - ($1 in before ? before[$1] : 0) }
       END { printf "%.4f\n", spent / 1e9 }' <(echo "$1") <(echo "$2")
}

# measure_tree NAME TARGET COMMAND...: one timed run that must write every file of
# $work/data/TARGET (a file or a folder) byte-identical under $work/out, or with
# $selected_paths set, the files that it lists (paths below $work/data, one a line);
# appends "wall cpu peak_kib seeder_cpu" to $work/NAME.
measure_tree() {
  local name=$1 target=$2 before after
  shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  before=$(seeder_threads)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "${tool_pin[@]}" bash -c 'ulimit -n "$0" && exec "$@"' "$nofile" "$@" \
    >"$work/tool.log" 2>&1 || { echo "e2e: $name failed:"; tail -5 "$work/tool.log"; exit 1; }
  after=$(seeder_threads)
  if [ -n "${selected_paths:-}" ]; then
    /usr/bin/python3 - "$selected_paths" "$work/data" "$work/out" <<'PYTHON' || { echo "e2e: $name wrote wrong files"; exit 1; }
import os, sys
listed, data, out = sys.argv[1:]
for path in open(listed).read().splitlines():
    with open(os.path.join(data, path), "rb") as a, open(os.path.join(out, path), "rb") as b:
        if a.read() != b.read():
            sys.exit("differs: " + path)
PYTHON
  else
    diff -r -q "$work/data/$target" "$work/out/$target" >/dev/null || { echo "e2e: $name wrote wrong files"; exit 1; }
  fi
  awk -v seeder="$(seeder_spent "$before" "$after")" \
    '{ printf "%.3f %.3f %d %.4f\n", $1, $2 + $3, $4, seeder }' "$work/time.txt" >> "$work/$name"
}

# run_case CASE TORRENT TARGET: the three tools, $runs times each, against the
# seeder of TORRENT; then their figures. With $selection set (file indexes,
# comma-separated), each tool downloads only those files.
run_case() {
  local kind=$1 torrent=$2 target=$3 ours_files=() lt_files=() aria2_files=()
  if [ -n "${selection:-}" ]; then
    ours_files=(--files "$selection")
    lt_files=(--files "$selection")
    aria2_files=("--select-file=$(echo "$selection" | tr ',' '\n' | awk '{ print $1 + 1 }' | paste -sd,)")
  fi
  seed "$kind" "$torrent" "$work/data"
  for _ in $(seq "$runs"); do
    # Settings in the environment, not through env(1): its start would count as nimbrel's.
    NIMBREL_DATA_DIR="$work/state-$RANDOM" NIMBREL_LISTEN_PORT=0 \
      measure_tree "nimbrel-$kind" "$target" "$fetch" --timeout 600 --peer "127.0.0.2:$seeder_port" \
      "${ours_files[@]}" "$torrent" "$work/out"
    measure_tree "libtorrent-$kind" "$target" /usr/bin/python3 "$peer_script" --torrent "$torrent" --save "$work/out" \
      --listen 127.0.0.3:0 --connect "127.0.0.2:$seeder_port" --exit-when-done --time 600 "${lt_files[@]}"
    measure_tree "aria2c-$kind" "$target" aria2c -q -d "$work/out" --interface=127.0.0.4 \
      --listen-port="$(free_port 127.0.0.4)" --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
      --enable-peer-exchange=false --disable-ipv6=true --seed-time=0 --file-allocation=none \
      --bt-tracker="http://127.0.0.1:$tracker_port/announce" --bt-exclude-tracker='*' "${aria2_files[@]}" "$torrent"
  done
  e2e_report "nimbrel-$kind" "libtorrent-$kind" "aria2c-$kind"
  declare -gA seeder spread_wall spread_cpu
  local name
  for name in nimbrel libtorrent aria2c; do
    echo "$name runs (wall cpu peak_KiB seeder_cpu): $(paste -sd'|' "$work/$name-$kind")"
    seeder[$name-$kind]=$(cut -d' ' -f4 "$work/$name-$kind" | e2e_median)
    spread_wall[$name-$kind]=$(cut -d' ' -f1 "$work/$name-$kind" | e2e_spread)
    spread_cpu[$name-$kind]=$(cut -d' ' -f2 "$work/$name-$kind" | e2e_spread)
    echo "$name: seeder cpu ${seeder[$name-$kind]} s, spread wall ${spread_wall[$name-$kind]} cpu ${spread_cpu[$name-$kind]}"
  done
  echo "nimbrel / libtorrent: seeder cpu $(e2e_ratio "${seeder[nimbrel-$kind]}" "${seeder[libtorrent-$kind]}")"
  echo "nimbrel / aria2c:     wall $(e2e_ratio "${wall[nimbrel-$kind]}" "${wall[aria2c-$kind]}")" \
    " cpu $(e2e_ratio "${cpu[nimbrel-$kind]}" "${cpu[aria2c-$kind]}")"
  echo "nimbrel / libtorrent: wall $(e2e_ratio "${wall[nimbrel-$kind]}" "${wall[libtorrent-$kind]}")" \
    " cpu $(e2e_ratio "${cpu[nimbrel-$kind]}" "${cpu[libtorrent-$kind]}")"
  if [ -n "${files:-}" ]; then
    for name in nimbrel libtorrent aria2c; do
      echo "$name ms per file: wall $(awk -v s="${wall[$name-$kind]}" -v n="$files" 'BEGIN { printf "%.3f", s * 1000 / n }')" \
        " cpu $(awk -v s="${cpu[$name-$kind]}" -v n="$files" 'BEGIN { printf "%.3f", s * 1000 / n }')"
    done
    if [[ $kind == layout:* ]]; then
      for name in nimbrel libtorrent aria2c; do
        summary+=("$(awk -v k="$kind" -v t="$name" -v w="${wall[$name-$kind]}" -v c="${cpu[$name-$kind]}" \
          -v p="${peak[$name-$kind]}" -v s="${seeder[$name-$kind]}" -v n="$files" -v sw="${spread_wall[$name-$kind]}" \
          -v sc="${spread_cpu[$name-$kind]}" -v lw="${wall[libtorrent-$kind]}" -v lc="${cpu[libtorrent-$kind]}" \
          -v ls="${seeder[libtorrent-$kind]}" 'BEGIN {
            printf "| %s | %s | %.2f / %.2f | %.0f | %.3f | %.3f / %.3f | %.2f / %.2f | %.2f / %.2f / %.2f |",
              k, t, w, c, p / 1024, s, w * 1000 / n, c * 1000 / n, sw, sc, w / lw, c / lc, s / ls }')")
      done
    fi
  fi
  # The next case runs without this one's seeder.
  e2e_stop "${helpers[@]}"
  helpers=()
}

mkdir -p "$work/data" "$work/out"
summary=()
echo "e2e_torrent: load before the runs: $(cut -d' ' -f1-3 /proc/loadavg); seeder on cores $seeder_cores, tools on $tool_cores"
for kind in "${expanded[@]}"; do
  case $kind in
    large)
      head -c $((size_mib * 1048576)) /dev/urandom > "$work/data/file.bin"
      mktorrent -l 20 -o "$work/large.torrent" "$work/data/file.bin" >/dev/null
      echo "== large: a ${size_mib} MiB torrent, 1 MiB pieces, one libtorrent seeder on loopback, median of $runs runs"
      run_case large "$work/large.torrent" file.bin
      echo "targets: cpu <= aria2c, wall <= 0.9 x libtorrent, peak < 96 MiB"
      ;;
    small)
      # Fixed contents: the same files every run of the benchmark.
      /usr/bin/python3 - "$work/data/small" <<'PYTHON'
import os, random, sys
root, draw = sys.argv[1], random.Random(2000)
for i in range(2000):
    folder = os.path.join(root, "folder %02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file %04d.bin" % i), "wb") as out:
        out.write(draw.randbytes(draw.randint(2048, 18432)))
PYTHON
      mktorrent -o "$work/small.torrent" "$work/data/small" >/dev/null
      echo "== small: 2,000 files of 2-18 KiB ($(du -sb "$work/data/small" | cut -f1) bytes), 256 KiB pieces," \
        "one libtorrent seeder on loopback, median of $runs runs"
      run_case small "$work/small.torrent" small
      echo "targets: wall <= 2 x libtorrent and <= aria2c"
      ;;
    files[0-9]*)
      files=${kind#files}
      # Fixed contents: the same files every run of the benchmark.
      /usr/bin/python3 - "$work/data/$kind" "$files" <<'PYTHON'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
draw = random.Random(count)
for i in range(count):
    leaf = i // 100
    folder = os.path.join(root, "set %03d" % (leaf // 25), "group %d" % (leaf // 5 % 5), "folder %d" % (leaf % 5))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file %06d.bin" % i), "wb") as out:
        out.write(draw.randbytes(draw.randint(1024, 4096)))
PYTHON
      mktorrent -o "$work/$kind.torrent" "$work/data/$kind" >/dev/null
      echo "== $kind: $files files of 1-4 KiB ($(du -sb --apparent-size "$work/data/$kind" | cut -f1) bytes) in" \
        "nested folders, 256 KiB pieces, one libtorrent seeder on loopback, open files $nofile, median of $runs runs"
      run_case "$kind" "$work/$kind.torrent" "$kind"
      files=
      echo "targets: wall and cpu <= 1.5 x libtorrent at 10,000 files, <= 2 x at 50,000; peak < 150 MiB at 50,000;" \
        "ms per file no worse than linear"
      rm -rf "${work:?}/data/$kind"
      ;;
    layout:*)
      IFS=: read -r _ files per_folder order sizes piece_kib chosen <<< "$kind"
      case $chosen in all | tenth) ;; *) echo "e2e_torrent: selection all or tenth, got $chosen"; exit 1 ;; esac
      rm -rf "${work:?}/data/layout"
      list=
      [ "$chosen" = tenth ] && list=$work/selection.txt
      /usr/bin/python3 "$here/layout_torrent.py" "$work/data" "$work/layout.torrent" --files "$files" \
        --per-folder "$per_folder" --order "$order" --sizes "$sizes" --piece-kib "$piece_kib" \
        ${list:+--select-tenth "$list"} >/dev/null
      selection= selected_paths=
      if [ -n "$list" ]; then
        selection=$(cat "$list")
        selected_paths=$work/selected-paths.txt
        /usr/bin/python3 - "$work/layout.torrent" "$selection" > "$selected_paths" <<'PYTHON'
import sys
raw = open(sys.argv[1], "rb").read()
# The paths of the chosen files, from the torrent's own file list.
def decode(data, at):
    c = data[at:at + 1]
    if c == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if c in (b"l", b"d"):
        items, at = [], at + 1
        while data[at:at + 1] != b"e":
            item, at = decode(data, at)
            items.append(item)
        return (items if c == b"l" else dict(zip(items[::2], items[1::2]))), at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length
torrent, _ = decode(raw, 0)
info = torrent[b"info"]
entries = info[b"files"]
for index in sys.argv[2].split(","):
    parts = [info[b"name"]] + entries[int(index)][b"path"]
    print(b"/".join(parts).decode())
PYTHON
        files=$(echo "$selection" | tr ',' '\n' | wc -l)
      fi
      echo "== $kind: $files files downloaded of $(du -sb --apparent-size "$work/data/layout" | cut -f1) bytes, " \
        "$per_folder a folder ($order), $sizes bytes, $piece_kib KiB pieces, $chosen; one libtorrent seeder on loopback," \
        "open files $nofile, median of $runs runs"
      run_case "$kind" "$work/layout.torrent" layout
      files= selection= selected_paths=
      echo "targets: wall and cpu <= 1.5 x libtorrent at 10,000 files, <= 2 x at 50,000; seeder cpu <= 1.3 x;" \
        "peak < 150 MiB"
      rm -rf "${work:?}/data/layout"
      ;;
    *) echo "e2e_torrent: unknown case $kind"; exit 1 ;;
  esac
done
if [ ${#summary[@]} -gt 0 ]; then
  echo "== layouts (medians of $runs runs; ratios to libtorrent: wall / cpu / seeder cpu)"
  echo "| layout | tool | wall / cpu s | peak MiB | seeder cpu s | ms per file wall / cpu | spread wall / cpu | ratio |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${summary[@]}"
fi
echo "e2e_torrent: load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
