#!/usr/bin/env bash
# End-to-end run of the clipboard watcher and the settings page under Xvfb
# (1920x1080) with openbox, driven by xdotool and xclip:
#  1. a magnet link copied with xclip opens the add-link dialog holding that link;
#     copying it again opens nothing;
#  2. the settings page's folder chooser changes the download folder, and the next
#     download lands in the new folder, byte-identical; the folder is stored.
# Screenshots of each step (the settings page before and after) go to the output folder.
# Usage: tests/e2e/settings_e2e.sh [build folder] [output folder for screenshots]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/e2e_session.sh"
database="$work/data/nimbrel_download_pc.db"
fail() {
  echo "FAIL: $*"
  echo "--- records"; sqlite3 "$database" "select URL,NAME,SAVE_PATH,DOWN_STATUS from DOWNLOAD_ITEMS;" 2>/dev/null || true
  echo "--- settings"; sqlite3 "$database" "select SETTING_VALUE from DOWNLOAD_SETTING;" 2>/dev/null || true
  echo "--- application output"; grep -v "^config path\|PulseAudio" "$work/app.log" || true
  shot failure || true
  exit 1
}

start_desktop

mkdir -p "$work/www" "$work/home" "$work/runtime" "$work/chosen"
chmod 700 "$work/runtime"
head -c 2000000 /dev/urandom > "$work/www/after.bin"
port=$(free_port)
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 & pids+=($!)

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" NIMBREL_DATA_DIR="$work/data" NIMBREL_LOOPBACK_ONLY=1
unset DBUS_SESSION_BUS_ADDRESS
"$app" > "$work/app.log" 2>&1 & app_pid=$!; pids+=($app_pid)

alive() { kill -0 "$app_pid" 2>/dev/null || fail "the application ended (crashed?) $*"; }
same_file() { [ -f "$1" ] && cmp -s "$1" "$2"; }
no_window() { ! xdotool search --name "$1" >/dev/null 2>&1; }
category() { xdotool mousemove --window "$window" 60 "$1" click 1; sleep 1.2; }
downloading=102
settings=270

window=$(timeout 30 xdotool search --sync --name "Nimbrel下载1.6.4" | head -1) || fail "no main window"
sleep 1

# 1. A magnet link copied anywhere opens the add-link dialog with that link.
magnet="magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=e2e"
printf '%s' "$magnet" | xclip -selection clipboard
dialog=$(timeout 20 xdotool search --sync --name "添加链接下载" | head -1) || fail "copying a magnet link opened no add-link dialog"
xdotool windowfocus --sync "$dialog"
sleep 0.3
window_shot "$dialog" clipboard_add_link_dialog
# The dialog's text, copied back out of it: the magnet link as it was copied. The
# same text on the clipboard again opens nothing new.
xdotool mousemove --window "$dialog" 260 100 click 1
xdotool key ctrl+a ctrl+c
sleep 0.3
[ "$(xclip -selection clipboard -o)" = "$magnet" ] || fail "the add-link dialog holds '$(xclip -selection clipboard -o)'"
xdotool key Escape
within 50 no_window "添加链接下载" || fail "the add-link dialog did not close"
printf '%s' "$magnet" | xclip -selection clipboard
sleep 1.5
no_window "添加链接下载" || fail "the same magnet link opened the add-link dialog again"
alive "after the clipboard"
echo "1. a copied magnet link opened the add-link dialog holding it, once"

# 2. The settings page changes the download folder; the next download lands there.
category $settings
sleep 0.5
window_shot "$window" settings_page
xdotool mousemove --window "$window" 330 32 click 1
chooser=$(timeout 20 xdotool search --sync --name "选择存储路径" | head -1) || fail "no folder chooser"
xdotool windowfocus --sync "$chooser"
sleep 0.5
window_shot "$chooser" settings_folder_chooser
xdotool key ctrl+a
xdotool type --delay 5 "$work/chosen"
sleep 0.5
xdotool key Return
within 50 no_window "选择存储路径" || fail "the folder chooser stayed open"
sleep 0.5
window_shot "$window" settings_page_changed
stored_folder() { sqlite3 -cmd ".timeout 2000" "$database" "select json_extract(SETTING_VALUE, '\$.basePath') from DOWNLOAD_SETTING;" 2>/dev/null || true; }
stores_folder() { [ "$(stored_folder)" = "$1" ]; }
within 50 stores_folder "$work/chosen" || fail "the new folder was not stored: $(stored_folder)"
category $downloading
xdotool mousemove --window "$window" 215 26 click 1
dialog=$(timeout 20 xdotool search --sync --name "添加链接下载" | head -1) || fail "no add-link dialog"
xdotool windowfocus --sync "$dialog"
xdotool mousemove --window "$dialog" 260 100 click 1
xdotool type --delay 5 "http://127.0.0.1:$port/after.bin"
xdotool mousemove --window "$dialog" 266 276 click 1
within 600 same_file "$work/chosen/after.bin" "$work/www/after.bin" || fail "after.bin did not arrive intact in the chosen folder"
[ ! -e "$work/home/Downloads/NimbrelDownload/after.bin" ] || fail "after.bin also went to the old folder"
alive "after the download"
echo "2. the settings page changed the download folder; the next download landed there"
