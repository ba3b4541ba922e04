#!/usr/bin/env bash
# ui-gallery --window on an X server of its own: the copy-and-paste walk through both fields, each
# clicked at the middle of its printed rect, ends in the second field's submit.
#   window_test.sh <ui-gallery>
set -euo pipefail
gallery=$1
t=$(mktemp -d)
xvfb=
app=
cleanup() {
  set +e
  for pid in $app $xvfb; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$t"
}
trap cleanup EXIT

mkfifo "$t/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$t/displayfd" 2>"$t/xvfb.log" &
xvfb=$!
read -r -t 20 number <"$t/displayfd"
export DISPLAY=":$number"

"$gallery" --window >"$t/out" 2>&1 &
app=$!
# Waits until the gallery printed a line matching $1.
await() {
  for _ in $(seq 100); do
    grep -q -- "$1" "$t/out" && return 0
    sleep 0.1
  done
  echo "no line matching '$1'; the gallery printed:"
  cat "$t/out"
  exit 1
}
await '^rect gallerySwitch '
window=$(xdotool search --sync --name '^Zivo gallery$' | head -1)
xdotool windowfocus --sync "$window"
# Clicks the middle of the printed rect of key $1.
click() {
  read -r _ _ x y w h < <(grep "^rect $1 " "$t/out")
  xdotool mousemove --window "$window" $((x + w / 2)) $((y + h / 2)) click 1
}
click galleryField
await '^focus galleryField$'
xdotool type --delay 20 'hello world'
xdotool key ctrl+a ctrl+c
click galleryField2
await '^focus galleryField2$'
xdotool key ctrl+v Return
await '^submit '
last=$(grep '^submit ' "$t/out" | tail -1)
if [ "$last" != 'submit galleryField2 "hello world"' ]; then
  echo "the walk ended in: $last"
  cat "$t/out"
  exit 1
fi
echo "ui-gallery --window: $last"
