# Shared start of the end-to-end scripts; source it after `set -euo pipefail`.
# Arguments of the sourcing script: [build folder] [output folder for screenshots].
# Sets build, out (created), app, here, work (a temporary folder, removed at exit)
# and pids (processes killed at exit: append what you start).
build=$(realpath "${1:-build}")
out=$(realpath -m "${2:-$build/e2e}")
app="$build/qt/nimbrel"
here=$(dirname "$(realpath "$0")")
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts Xvfb (1920x1080) on a free display with openbox, and exports DISPLAY.
start_desktop() {
  local display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & pids+=($!)
}

# Screenshot of the whole screen, or of one window (by id), as $out/NAME.png.
shot() { xwd -root -silent | python3 "$here/xwd_to_png.py" "$out/$1.png"; echo "screenshot $out/$1.png"; }
window_shot() { xwd -id "$1" -silent | python3 "$here/xwd_to_png.py" "$out/$2.png"; echo "screenshot $out/$2.png"; }

# Waits up to $1 tenths of a second for the command in the remaining arguments.
within() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Starts the stand-in web service with the given options, logging to
# $work/stand_in.log; sets stand_in_pid, port and host ("http://127.0.0.1:PORT").
start_stand_in() {
  "$build/tests/nimbrel_stand_in_web_service" "$@" > "$work/stand_in.log" & stand_in_pid=$!; pids+=($stand_in_pid)
  for _ in $(seq 100); do grep -q '^port=' "$work/stand_in.log" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/^port=//p' "$work/stand_in.log")
  [ -n "$port" ] || { echo "FAIL: the stand-in web service did not start" >&2; exit 1; }
  host="http://127.0.0.1:$port"
}
