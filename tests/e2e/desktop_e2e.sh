#!/usr/bin/env bash
# End-to-end run of the desktop application under Xvfb (1920x1080) with openbox,
# driven by xdotool: add a link to a file served on loopback through the add-link
# dialog, wait for the download to complete, compare the bytes, take screenshots,
# and check that a second start hands over to the running instance.
# Usage: tests/e2e/desktop_e2e.sh [build folder] [output folder for screenshots]
set -euo pipefail
build=$(realpath "${1:-build}")
out=$(realpath -m "${2:-$build/e2e}")
app="$build/qt/nimbrel"
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 & pids+=($!)

mkdir -p "$work/www" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
head -c 3000000 /dev/urandom > "$work/www/sample.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 & pids+=($!)

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" NIMBREL_DATA_DIR="$work/data" NIMBREL_LOOPBACK_ONLY=1
"$app" > "$work/app.log" 2>&1 & app_pid=$!; pids+=($app_pid)

here=$(dirname "$(realpath "$0")")
shot() { xwd -root -silent | python3 "$here/xwd_to_png.py" "$out/$1.png"; echo "screenshot $out/$1.png"; }

window=$(xdotool search --sync --name "Nimbrel下载1.6.4" | head -1)
sleep 1
shot main_window_start
# "添加链接" is the first tool button.
xdotool mousemove --window "$window" 215 26 click 1
dialog=$(xdotool search --sync --name "添加链接下载" | head -1)
xdotool windowfocus --sync "$dialog"
xdotool mousemove --window "$dialog" 260 100 click 1
xdotool type --delay 5 "http://127.0.0.1:$port/sample.bin"
sleep 0.3
shot add_link_dialog
xdotool mousemove --window "$dialog" 266 276 click 1

target="$HOME/Downloads/NimbrelDownload/sample.bin"
done=0
for _ in $(seq 120); do
  if [ -f "$target" ] && cmp -s "$target" "$work/www/sample.bin"; then done=1; break; fi
  sleep 0.5
done
sleep 1.5  # one list tick
shot main_window_after
# "下载完成" is the second category.
xdotool mousemove --window "$window" 60 144 click 1
sleep 1.2
shot completed_list
if [ "$done" = 1 ]; then echo "download complete and byte-identical"; else echo "FAIL: the download did not complete"; fi

# A second start hands over to the running one and ends with 0.
xdotool windowminimize "$window"
sleep 0.5
"$app" >> "$work/app.log" 2>&1 && second=0 || second=$?
sleep 0.5
shot after_second_start
echo "second start exit code: $second"
kill -0 "$app_pid" && echo "first instance still running"
[ "$done" = 1 ] && [ "$second" = 0 ]
