#!/usr/bin/env bash
# End-to-end run of a torrent through the desktop application under Xvfb (1920x1080)
# with openbox, driven by xdotool: the open-torrent button, the file chooser driven by
# the keyboard (the .torrent's path typed, Return), two of the torrent's four files
# ticked in the file-selection dialog, and "立即下载". A libtorrent seeder on loopback
# (tests/support/bt_peer.py with Debian's python3-libtorrent) connects to the
# application's incoming-peer port. The run ends when the task completes with only
# the two chosen files on disk, each with its SHA-1, and the task's sub-task view
# shows both files complete. Then two different single-file torrents that both hold
# "movie.bin", each from a seeder of its own, go through the same steps one after the
# other: both tasks complete, the first file keeps its bytes and the second lands as
# "movie (1).bin". Screenshots of each step go to the output folder.
# Usage: tests/e2e/torrent_e2e.sh [build folder] [output folder for screenshots]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/e2e_session.sh"
peer_script="$here/../support/bt_peer.py"
downloads="$work/home/Downloads/NimbrelDownload"
database="$work/data/nimbrel_download_pc.db"
fail() {
  echo "FAIL: $*"
  echo "--- downloads"; find "$downloads" -type f -printf '%P %s\n' 2>/dev/null || true
  echo "--- records"; sqlite3 "$database" "select URL,NAME,DOWN_STATUS,DOWN_SIZE,FILE_SIZE from DOWNLOAD_ITEMS;" 2>/dev/null || true
  echo "--- seeder"; cat "$work/seeder.log" 2>/dev/null || true
  echo "--- application output"; grep -v "^config path\|PulseAudio" "$work/app.log" || true
  shot failure || true
  exit 1
}
accepts() { python3 -c "import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(s.connect_ex(('127.0.0.1', $1)))"; }

start_desktop

# Four files of sizes that make pieces straddle them (pieces of 64 KiB); the two
# chosen ones sit between unchosen ones.
mkdir -p "$work/seed/Album" "$work/torrents" "$work/home" "$work/runtime" "$work/data"
chmod 700 "$work/runtime"
head -c 300000 /dev/urandom > "$work/seed/Album/01 intro.mp3"
head -c 1234567 /dev/urandom > "$work/seed/Album/02 clip.mkv"
head -c 210000 /dev/urandom > "$work/seed/Album/cover.jpg"
head -c 77777 /dev/urandom > "$work/seed/Album/notes.txt"
torrent="$work/torrents/Album.torrent"
mktorrent -l 16 -o "$torrent" "$work/seed/Album" >/dev/null
listen_port=$(free_port)
cat > "$work/data/Config.ini" <<INI
[Engine]
btListenPort=$listen_port
INI

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" NIMBREL_DATA_DIR="$work/data" NIMBREL_LOOPBACK_ONLY=1
unset DBUS_SESSION_BUS_ADDRESS
"$app" > "$work/app.log" 2>&1 & app_pid=$!; pids+=($app_pid)

alive() { kill -0 "$app_pid" 2>/dev/null || fail "the application ended (crashed?) $*"; }
stored() { sqlite3 -cmd ".timeout 2000" "$database" "select DOWN_STATUS from DOWNLOAD_ITEMS where URL='$1';" 2>/dev/null || true; }
is_stored() { [ "$(stored "$1")" = "$2" ]; }
sha1() { sha1sum < "$1" | cut -d' ' -f1; }

window=$(timeout 30 xdotool search --sync --name "Nimbrel下载1.6.4" | head -1) || fail "no main window"
sleep 1

# 1. "打开种子" (the second tool button) opens the file chooser; the path is typed.
xdotool mousemove --window "$window" 325 26 click 1
chooser=$(timeout 20 xdotool search --sync --name "^选择种子文件$" | head -1) || fail "no file chooser"
xdotool windowfocus --sync "$chooser"
sleep 0.5
window_shot "$chooser" torrent_file_chooser
xdotool type --delay 5 "$torrent"
xdotool key Return
dialog=$(timeout 20 xdotool search --sync --name "^种子详情$" | head -1) || fail "no torrent dialog"
xdotool windowfocus --sync "$dialog"
sleep 0.5
echo "1. the file chooser took the typed path; the file-selection dialog is open"

# 2. Rows in name order: 01 intro.mp3, 02 clip.mkv, cover.jpg, notes.txt; rows are 40
# pixels high from y = 102, their tick marks at x = 33. Tick the second and fourth.
xdotool mousemove --window "$dialog" 33 162 click 1
xdotool mousemove --window "$dialog" 33 242 click 1
sleep 0.3
window_shot "$dialog" torrent_dialog
# "立即下载"
xdotool mousemove --window "$dialog" 255 596 click 1
within 50 bash -c "! xdotool search --name '^种子详情$' >/dev/null 2>&1" || fail "the torrent dialog stayed open"
within 100 is_stored "$torrent" 1 || fail "the torrent task did not start: $(stored "$torrent")"
echo "2. two of four files ticked; the torrent task runs"

# 3. The seeder connects to the application's incoming-peer port once it listens.
within 100 accepts "$listen_port" || fail "nothing listens on the incoming-peer port $listen_port"
/usr/bin/python3 "$peer_script" --torrent "$torrent" --save "$work/seed" --listen 127.0.0.2:0 --seed \
  --connect "127.0.0.1:$listen_port" --time 300 > "$work/seeder.log" 2>&1 & pids+=($!)
within 1200 is_stored "$torrent" 2 || fail "the torrent task did not complete: $(stored "$torrent")"
album="$downloads/Album"
for name in "02 clip.mkv" "notes.txt"; do
  [ -f "$album/$name" ] || fail "$name is missing"
  [ "$(sha1 "$album/$name")" = "$(sha1 "$work/seed/Album/$name")" ] || fail "$name has the wrong SHA-1"
done
found=$(find "$downloads" -type f | wc -l)
[ "$found" = 2 ] || fail "expected only the two chosen files in the download folder, found $found"
echo "3. completed from the libtorrent seeder: only the two chosen files, SHA-1 correct"

# 4. The completed list, the row's sub-task icon (hover first: the icon strip shows
# delete, sub-tasks, folder and copy link, right-aligned), and the view's rows.
xdotool mousemove --window "$window" 60 144 click 1
sleep 1.2
xdotool mousemove --window "$window" 400 90
sleep 0.3
xdotool mousemove --window "$window" 909 77
sleep 0.3
xdotool click 1
within 50 grep -q "Sub-task view of \"$torrent\": 2 files, 2 complete" "$work/app.log" ||
  fail "the sub-task view does not show two complete files"
sleep 0.5
window_shot "$window" torrent_sub_task_view
# The grey backdrop closes it.
xdotool mousemove --window "$window" 60 300 click 1
sleep 0.5
alive "after the sub-task view closed"
shot torrent_after_sub_task_view
echo "4. the sub-task view shows both files complete"

# 5. Two single-file torrents of the same file name, one after the other, each from
# its own seeder: the second must not take the first one's finished file.
mkdir -p "$work/seed-first" "$work/seed-second"
head -c 700000 /dev/urandom > "$work/seed-first/movie.bin"
head -c 500000 /dev/urandom > "$work/seed-second/movie.bin"
same_named() {  # $1 torrent, $2 seed folder, $3 seeder address, $4 screenshot name
  mktorrent -l 16 -o "$1" "$2/movie.bin" >/dev/null
  xdotool mousemove --window "$window" 325 26 click 1
  chooser=$(timeout 20 xdotool search --sync --name "^选择种子文件$" | head -1) || fail "no file chooser for $1"
  xdotool windowfocus --sync "$chooser"
  sleep 0.5
  xdotool type --delay 5 "$1"
  xdotool key Return
  dialog=$(timeout 20 xdotool search --sync --name "^种子详情$" | head -1) || fail "no torrent dialog for $1"
  xdotool windowfocus --sync "$dialog"
  sleep 0.5
  xdotool mousemove --window "$dialog" 33 122 click 1   # the one row
  sleep 0.3
  window_shot "$dialog" "$4"
  xdotool mousemove --window "$dialog" 255 596 click 1
  within 50 bash -c "! xdotool search --name '^种子详情$' >/dev/null 2>&1" || fail "the torrent dialog stayed open for $1"
  within 100 is_stored "$1" 1 || fail "the task of $1 did not start: $(stored "$1")"
  /usr/bin/python3 "$peer_script" --torrent "$1" --save "$2" --listen "$3:0" --seed \
    --connect "127.0.0.1:$listen_port" --time 300 >> "$work/seeder.log" 2>&1 & pids+=($!)
  within 600 is_stored "$1" 2 || fail "the task of $1 did not complete: $(stored "$1")"
}
same_named "$work/torrents/first.torrent" "$work/seed-first" 127.0.0.3 torrent_same_name_first
same_named "$work/torrents/second.torrent" "$work/seed-second" 127.0.0.4 torrent_same_name_second
alive "after the same-named torrents"
[ "$(stored "$work/torrents/first.torrent")" = 2 ] || fail "the first task is no longer complete"
[ "$(sha1 "$downloads/movie.bin")" = "$(sha1 "$work/seed-first/movie.bin")" ] ||
  fail "movie.bin does not hold the first torrent's bytes"
[ -f "$downloads/movie (1).bin" ] || fail "the second torrent's file is not movie (1).bin"
[ "$(sha1 "$downloads/movie (1).bin")" = "$(sha1 "$work/seed-second/movie.bin")" ] ||
  fail "movie (1).bin does not hold the second torrent's bytes"
sleep 1.2  # the list redraws each second: the picture shows both rows
shot torrent_same_name_done
echo "5. two torrents of the same file name: movie.bin and movie (1).bin, each with its own bytes"
