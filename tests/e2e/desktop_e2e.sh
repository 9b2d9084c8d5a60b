#!/usr/bin/env bash
# End-to-end run of the desktop application under Xvfb (1920x1080) with openbox,
# driven by xdotool, against small servers on loopback:
#  1. a link added through the add-link dialog downloads byte-identical and its row
#     reaches "已完成" (the completed list);
#  2. two links of the same file name added at once end as two correct files;
#  3. a row's delete confirmation stays open while its download finishes and the
#     list drops the row: the application lives on and the answer still applies;
#  4. a second start hands over to the running instance, which shows its window
#     again (from minimised), and ends with 0;
#  5. with no system tray (openbox has none), closing the window quits: the running
#     download is paused and stored so, and the application ends with 0.
# Screenshots of each step go to the output folder.
# Usage: tests/e2e/desktop_e2e.sh [build folder] [output folder for screenshots]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/e2e_session.sh"
downloads="$work/home/Downloads/NimbrelDownload"
database="$work/data/nimbrel_download_pc.db"
fail() {
  echo "FAIL: $*"
  echo "--- downloads"; ls -l "$downloads" 2>/dev/null || true
  echo "--- records"; sqlite3 "$database" "select URL,NAME,DOWN_STATUS,isDeleted,DOWN_SIZE,FILE_SIZE from DOWNLOAD_ITEMS;" 2>/dev/null || true
  echo "--- application output"; grep -v "^config path\|PulseAudio" "$work/app.log" || true
  shot failure || true
  exit 1
}

start_desktop

mkdir -p "$work/www/a" "$work/www/b" "$work/slow" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
head -c 3000000 /dev/urandom > "$work/www/sample.bin"
head -c 1500000 /dev/urandom > "$work/www/a/same.bin"
head -c 1000000 /dev/urandom > "$work/www/b/same.bin"
head -c 600000 /dev/urandom > "$work/slow/slow.bin"
head -c 600000 /dev/urandom > "$work/slow/unfinished.bin"
port=$(free_port)
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 & pids+=($!)
slow_port=$(free_port)
python3 "$here/slow_http_server.py" "$slow_port" "$work/slow" 20 >/dev/null 2>&1 & pids+=($!)

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" NIMBREL_DATA_DIR="$work/data" NIMBREL_LOOPBACK_ONLY=1
"$app" > "$work/app.log" 2>&1 & app_pid=$!; pids+=($app_pid)

alive() { kill -0 "$app_pid" 2>/dev/null || fail "the application ended (crashed?) $*"; }
# The stored "DOWN_STATUS|isDeleted" of a link ("" before it is saved).
stored() { sqlite3 -cmd ".timeout 2000" "$database" "select DOWN_STATUS||'|'||isDeleted from DOWNLOAD_ITEMS where URL='$1';" 2>/dev/null || true; }
is_stored() { [ "$(stored "$1")" = "$2" ]; }
same_file() { [ -f "$1" ] && cmp -s "$1" "$2"; }
# Types links (one a line) into the add-link dialog and confirms it.
add_links() {
  # "添加链接" is the first tool button.
  xdotool mousemove --window "$window" 215 26 click 1
  local dialog
  dialog=$(timeout 20 xdotool search --sync --name "添加链接下载" | head -1) || fail "no add-link dialog"
  xdotool windowfocus --sync "$dialog"
  xdotool mousemove --window "$dialog" 260 100 click 1
  local first=1 line
  while IFS= read -r line; do
    [ "$first" = 1 ] || xdotool key Return
    xdotool type --delay 5 "$line"
    first=0
  done <<< "$1"
  sleep 0.3
  [ -n "${2:-}" ] && window_shot "$dialog" "$2"
  xdotool mousemove --window "$dialog" 266 276 click 1
  within 50 bash -c "! xdotool search --name '添加链接下载' >/dev/null 2>&1" || fail "the add-link dialog stayed open"
}
category() { xdotool mousemove --window "$window" 60 "$1" click 1; sleep 1.2; }
downloading=102
completed=144

window=$(timeout 30 xdotool search --sync --name "Nimbrel下载1.6.4" | head -1) || fail "no main window"
sleep 1
shot main_window_start

# 1. A link through the dialog, byte-identical, and its row completed.
sample="http://127.0.0.1:$port/sample.bin"
add_links "$sample" add_link_dialog
within 600 same_file "$downloads/sample.bin" "$work/www/sample.bin" || fail "sample.bin did not arrive intact"
within 100 is_stored "$sample" "2|0" || fail "the sample's record is not completed: $(stored "$sample")"
sleep 1.2  # one list tick
shot main_window_after
category $completed
shot completed_list
category $downloading
echo "1. download complete, byte-identical, row completed"

# 2. Two links of one name at once: two files, each its link's bytes.
add_links "http://127.0.0.1:$port/a/same.bin
http://127.0.0.1:$port/b/same.bin"
within 600 same_file "$downloads/same.bin" "$work/www/a/same.bin" || fail "same.bin is not a's bytes"
within 600 same_file "$downloads/same (1).bin" "$work/www/b/same.bin" || fail "same (1).bin is not b's bytes"
for path in a b; do
  within 100 is_stored "http://127.0.0.1:$port/$path/same.bin" "2|0" || fail "the record of $path/same.bin is not completed"
done
echo "2. two same-named links ended as same.bin and same (1).bin, both correct"

# 3. The delete confirmation of a row whose download finishes meanwhile.
slow="http://127.0.0.1:$slow_port/slow.bin"
add_links "$slow"
within 50 is_stored "$slow" "1|0" || fail "the slow download did not start: $(stored "$slow")"
sleep 1.2  # its row is drawn
# Hover the row (the icon strip shows), then press its delete icon: for a running
# file that is no video the strip holds start/stop, delete, folder and copy link.
xdotool mousemove --window "$window" 400 90
sleep 0.3
xdotool mousemove --window "$window" 909 77
sleep 0.3
xdotool click 1
box=$(timeout 10 xdotool search --sync --name "^删除任务提示$" | head -1) || fail "no delete confirmation"
[ "$(stored "$slow")" = "1|0" ] || fail "the slow download ended before the confirmation was open"
sleep 0.3
window_shot "$box" delete_confirmation
shot delete_confirmation_open
if ! within 400 is_stored "$slow" "2|0"; then
  alive "while its row's delete confirmation was open"
  fail "the slow download did not finish under the confirmation"
fi
sleep 2.5  # list ticks: the finished row leaves the downloading list
alive "while its row's delete confirmation was open"
xdotool search --name "^删除任务提示$" >/dev/null 2>&1 || fail "the confirmation went with its row"
same_file "$downloads/slow.bin" "$work/slow/slow.bin" || fail "slow.bin is not intact"
# "删除" is the left of the two buttons.
eval "$(xdotool getwindowgeometry --shell "$box")"  # WIDTH, HEIGHT
xdotool mousemove --window "$box" $((WIDTH - 143)) $((HEIGHT - 26)) click 1
within 50 is_stored "$slow" "2|1" || fail "the answer did not move the finished record to the recycle bin: $(stored "$slow")"
alive "after the confirmation was answered"
category $completed
shot completed_list_after_delete
category $downloading
echo "3. the confirmation outlived its row; the finished record went to the recycle bin"

# 4. A second start hands over to the running one, which shows its window again.
xdotool windowminimize "$window"
within 50 bash -c "xwininfo -id $window | grep -q 'IsUnMapped'" || fail "the window did not minimise"
second=0
timeout 30 "$app" >> "$work/app.log" 2>&1 || second=$?
[ "$second" = 0 ] || fail "the second start ended with $second"
within 50 bash -c "xwininfo -id $window | grep -q 'IsViewable'" || fail "the running instance did not show its window"
grep -q "Another start of the application showed this window (visible: yes)" "$work/app.log" ||
  fail "the running instance did not take the message"
sleep 0.5
shot after_second_start
alive "after the second start"
echo "4. second start ended with 0; the running instance showed its window"

# 5. No system tray: closing the window (openbox's Alt+F4) quits after pausing.
unfinished="http://127.0.0.1:$slow_port/unfinished.bin"
add_links "$unfinished"
within 50 is_stored "$unfinished" "1|0" || fail "the unfinished download did not start: $(stored "$unfinished")"
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers alt+F4
within 150 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "closing the window without a tray did not quit"
code=0
wait "$app_pid" || code=$?
[ "$code" = 0 ] || fail "the application ended with $code after the close"
is_stored "$unfinished" "0|0" || fail "the running download was not stored paused: $(stored "$unfinished")"
same_file "$downloads/unfinished.bin" "$work/slow/unfinished.bin" && fail "the download finished before the close"
echo "5. closing the window without a tray quit with 0; the running download was stored paused"
