#!/usr/bin/env bash
# End-to-end cloud download under Xvfb (1920x1080) with openbox, driven by xdotool,
# against the stand-in web service: the user signs in by QR code, opens the add-cloud
# dialog from the add-link dialog, enters a folder share link and its code, ticks two
# of its three files, sees the new cloud task on the "云下载" page, opens its file list,
# downloads one file, then "下载全部文件". Both files must land byte-identical through
# aria2, which the stand-in serves only with the request headers it handed out.
# Screenshots of each step go to the output folder.
# Usage: tests/e2e/cloud_e2e.sh [build folder] [output folder for screenshots]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/e2e_session.sh"
fail() {
  echo "FAIL: $*"
  cp "$work/app.log" "$work/stand_in.log" "$out/" 2>/dev/null || true
  rm -rf "$out/data" && cp -r "$work/data" "$out/data" 2>/dev/null || true
  ls -laR "$HOME/Downloads" > "$out/downloads.txt" 2>&1 || true
  echo "--- application output"; tail -50 "$work/app.log" || true
  exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() { local tenths=$1; shift; for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

start_desktop

mkdir -p "$work/cloud" "$work/home" "$work/runtime" "$work/data"
chmod 700 "$work/runtime"
start_stand_in --user ann --confirm-after 2 --cloud-files "$work/cloud"

cat > "$work/data/Config.ini" <<INI
[Hosts]
appHost=$host
cloudHost=$host
[Forum]
host=$host
requestKey=forum-req-key-16
replyKey=forum-rep-key-16
appPackage=org.example.phone
INI
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" NIMBREL_DATA_DIR="$work/data" NIMBREL_LOOPBACK_ONLY=1
unset DBUS_SESSION_BUS_ADDRESS
"$app" > "$work/app.log" 2>&1 & pids+=($!)

click() { xdotool mousemove --window "$1" "$2" "$3"; sleep 0.3; xdotool click 1; }
# "r g b" of one window-relative pixel.
pixel() { xwd -id "$1" -silent | python3 "$here/xwd_pixel.py" "$2,$3"; }
# Whether the pixel's red, green and blue all lie within 12 of the given colour.
pixel_is() {
  local r g b
  read -r r g b < <(pixel "$1" "$2" "$3")
  [ $((r - $4)) -le 12 ] && [ $(($4 - r)) -le 12 ] && [ $((g - $5)) -le 12 ] && [ $(($5 - g)) -le 12 ] &&
    [ $((b - $6)) -le 12 ] && [ $(($6 - b)) -le 12 ]
}
pixel_is_not() { ! pixel_is "$@"; }

xdotool search --sync --onlyvisible --name "Nimbrel下载1.6.4" >/dev/null
sleep 1
window=$(xdotool search --onlyvisible --name "Nimbrel下载1.6.4" | head -1)

# Sign in: the user area opens the login dialog, its QR code is confirmed by the stand-in.
click "$window" 110 40
dialog=$(xdotool search --sync --name "^用户登录$" | head -1)
sleep 0.5
click "$dialog" 135 253
wait_for 50 xdotool search --name "^扫码登录$" || fail "the login dialog did not switch to the QR code"
gone() { ! xdotool search --name "$1" >/dev/null 2>&1; }
wait_for 150 gone "^扫码登录$" || fail "the QR login did not finish"
sleep 0.5

# "添加链接", then its "添加云下载" label: the add-cloud dialog.
click "$window" 215 26
add_link=$(xdotool search --sync --name "^添加链接下载$" | head -1)
sleep 0.3
click "$add_link" 470 280
add_cloud=$(xdotool search --sync --name "^添加网盘云下载$" | head -1)
xdotool windowfocus --sync "$add_cloud"
click "$add_cloud" 200 50
xdotool type --delay 5 "https://share.example/s/1NimbrelCloud"
click "$add_cloud" 200 105
xdotool type --delay 5 "e2e4"
window_shot "$add_cloud" cloud_add_dialog
click "$add_cloud" 221 211

# The share link is a folder: pick the first and the third of its three files.
select=$(xdotool search --sync --name "^选择云下载文件$" | head -1)
sleep 0.5
click "$select" 379 61
click "$select" 379 141
window_shot "$select" cloud_select_files
click "$select" 196 286
sleep 1
window_shot "$select" cloud_select_sent
xdotool windowfocus --sync "$select"
xdotool key Escape
wait_for 50 gone "^选择云下载文件$" || fail "the file selection dialog did not close"

# "云下载" (fourth category) lists the new cloud task: its row is drawn grey (#F1F1F1).
click "$window" 60 228
wait_for 100 pixel_is "$window" 600 120 241 241 241 || fail "the cloud page shows no task"
sleep 0.3
shot cloud_page
xdotool mousemove --window "$window" 400 90
sleep 0.4
xwd -id "$window" -silent | python3 "$here/xwd_to_png.py" "$out/cloud_page_window.png"

# Its file list: the icon at the right of the hovered row. The panel greys the
# window over, the blue category column included.
opened=0
for _ in $(seq 10); do
  xdotool mousemove --window "$window" 400 90
  sleep 0.3
  click "$window" 971 78
  if wait_for 20 pixel_is_not "$window" 80 400 91 126 240; then opened=1; break; fi
done
[ "$opened" = 1 ] || fail "the cloud task's file list did not open"
# Its files arrive: two grey rows.
wait_for 100 pixel_is "$window" 600 285 241 241 241 || fail "the file list shows no files"
sleep 0.3
xwd -id "$window" -silent | python3 "$here/xwd_to_png.py" "$out/cloud_detail_window.png"
echo "screenshot $out/cloud_detail_window.png"

# One file from its row, then everything.
xdotool mousemove --window "$window" 500 170
sleep 0.4
xwd -id "$window" -silent | python3 "$here/xwd_to_png.py" "$out/cloud_detail_hover.png"
click "$window" 949 159
sleep 0.5
click "$window" 945 125
sleep 1
xwd -id "$window" -silent | python3 "$here/xwd_to_png.py" "$out/cloud_detail_downloading.png"

target="$HOME/Downloads/NimbrelDownload"
landed=0
for _ in $(seq 300); do
  if cmp -s "$target/holiday.mp4" "$work/cloud/holiday.mp4" && cmp -s "$target/cover.jpg" "$work/cloud/cover.jpg"; then
    landed=1
    break
  fi
  sleep 0.1
done
xwd -id "$window" -silent | python3 "$here/xwd_to_png.py" "$out/cloud_detail_done.png"
[ "$landed" = 1 ] || { ls -la "$target" 2>/dev/null || true; fail "the cloud files did not land byte-identical"; }
[ ! -e "$target/notes.pdf" ] || fail "a file that was not picked was downloaded"

# The download credentials reached neither the log nor any file but the database.
secret="s1gn-7f3a"
if grep -rq "$secret" "$work/app.log" "$work/data/Config.ini"; then fail "a download credential reached the log or Config.ini"; fi
kill -TERM "$stand_in_pid"
wait "$stand_in_pid" 2>/dev/null || true
grep -q "^GET /pcs/selectFiles" "$work/stand_in.log" || fail "no file choice reached the service"
downloads=$(grep -c "^GET /cloudfile/" "$work/stand_in.log" || true)
echo "cloud file requests: $downloads"
echo "cloud share link added, two files picked and downloaded byte-identical through aria2"
