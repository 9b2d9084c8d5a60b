#!/usr/bin/env bash
# End-to-end sign-in under Xvfb (1920x1080) with openbox, driven by xdotool: a
# signed-out main window, a click on its user area opens the login dialog, the QR
# code is shown and the stand-in web service confirms it after two polls; the
# dialog closes and the user area shows the user's name and avatar. Screenshots of
# each step go to the output folder.
# Usage: tests/e2e/login_e2e.sh [build folder] [output folder for screenshots]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/e2e_session.sh"
fail() { echo "FAIL: $*"; echo "--- application output"; cat "$work/app.log" || true; exit 1; }

start_desktop

start_stand_in --user ann --confirm-after 3

mkdir -p "$work/home" "$work/runtime" "$work/data"
chmod 700 "$work/runtime"
cat > "$work/data/Config.ini" <<INI
[Hosts]
appHost=$host
[Forum]
host=$host
requestKey=forum-req-key-16
replyKey=forum-rep-key-16
appPackage=org.example.phone
INI
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" NIMBREL_DATA_DIR="$work/data" NIMBREL_LOOPBACK_ONLY=1
unset DBUS_SESSION_BUS_ADDRESS
"$app" > "$work/app.log" 2>&1 & pids+=($!)

# One window's own picture (a dialog stays black in a root dump under openbox).
window_shot() { xwd -id "$1" -silent > "$work/$2.xwd"; }
convert_shots() {
  for dump in "$work"/*.xwd; do
    python3 "$here/xwd_to_png.py" "$out/$(basename "$dump" .xwd).png" < "$dump"
    echo "screenshot $out/$(basename "$dump" .xwd).png"
  done
}
# Window-relative pixels of a window: points "X,Y" and optionally --region X Y W H.
probe() { local id=$1; shift; xwd -id "$id" -silent | python3 "$here/xwd_pixel.py" "$@"; }

window=$(xdotool search --sync --name "Nimbrel下载1.6.4" | head -1)
sleep 1
shot login_signed_out
name_before=$(probe "$window" --region 60 0 100 80)

# The user area: the name label of a signed-out window opens the dialog.
xdotool mousemove --window "$window" 110 40 click 1
dialog=$(xdotool search --sync --name "^用户登录$" | head -1)
sleep 0.5
window_shot "$dialog" login_dialog_password
# "使用Android版扫码登录" switches to the QR code.
xdotool mousemove --window "$dialog" 135 253 click 1
found=0
for _ in $(seq 50); do
  if xdotool search --name "^扫码登录$" >/dev/null 2>&1; then found=1; break; fi
  sleep 0.1
done
[ "$found" = 1 ] || fail "the dialog did not switch to the QR code"
# The QR code is drawn: dark and light modules across the middle of the picture.
qr_colours=0
for _ in $(seq 30); do
  qr_colours=$(probe "$dialog" $(for x in $(seq 82 3 178); do echo "$x,130"; done) | sort -u | wc -l)
  [ "$qr_colours" -ge 2 ] && break
  sleep 0.1
done
[ "$qr_colours" -ge 2 ] || fail "no QR code in the dialog"
window_shot "$dialog" login_dialog_qr

# The stand-in confirms at the third poll (1500 ms apart); the dialog closes.
closed=0
for _ in $(seq 100); do
  if ! xdotool search --name "^扫码登录$" >/dev/null 2>&1; then closed=1; break; fi
  sleep 0.1
done
[ "$closed" = 1 ] || fail "the dialog did not close after the QR login"

# The avatar (an orange face) arrives and is shown round in the user area.
avatar=0
for _ in $(seq 50); do
  read -r r g b < <(probe "$window" 30,22)
  if [ "$r" -gt 220 ] && [ "$g" -gt 110 ] && [ "$g" -lt 170 ] && [ "$b" -lt 60 ]; then avatar=1; break; fi
  sleep 0.1
done
shot login_signed_in
[ "$avatar" = 1 ] || fail "the avatar is not shown (pixel $r $g $b)"
name_after=$(probe "$window" --region 60 0 100 80)
[ "$name_before" != "$name_after" ] || fail "the user name did not replace the invitation"
grep -q 'userName[^,]*ann' "$work/data/Config.ini" || fail "the user record was not stored"
if grep -q "tok-e2e-ann" "$work/app.log" "$work/data/Config.ini"; then fail "the token reached the log or Config.ini"; fi
# The stand-in lists its requests when it ends.
kill -TERM "$stand_in_pid"
wait "$stand_in_pid" 2>/dev/null || true
checks=$(grep -c "^GET /pc/qrCodeLoginPCCheck" "$work/stand_in.log" || true)
echo "QR checks until the confirmation: $checks"
[ "$checks" = 3 ] || fail "expected 3 QR checks, saw $checks"
convert_shots
echo "signed in by QR code; name and avatar shown"
