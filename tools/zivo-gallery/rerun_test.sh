#!/usr/bin/env bash
# zivo-gallery without a display: every scene asked for is written, with a glyph for every
# character, and a second run writes the same bytes; the sheets, dialogs and states a check looks
# at (speed test, the small home page, a row under the pointer, the quit dialog, long and empty
# lists) render cleanly in both themes and directions; --report-bounds lists a scene's texts,
# keyed views and scroll thumbs; bad usage exits 2.
#   rerun_test.sh <zivo-gallery>
set -euo pipefail
gallery=$1
unset DISPLAY
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
args=(--only launch-50,intro,flags --theme light,dark --lang en,ar --size 640x480)
"$gallery" --out "$t/a" "${args[@]}" >"$t/out"
"$gallery" --out "$t/b" "${args[@]}" >/dev/null
want=12
got=$(grep -c '^wrote .* 640x480 unknown=0$' "$t/out" || true)
if [ "$got" != "$want" ]; then
  echo "want $want clean 640x480 'wrote' lines, got $got:"
  cat "$t/out"
  exit 1
fi
for f in "$t"/a/*.png; do
  cmp "$f" "$t/b/$(basename "$f")"
done
[ "$(ls "$t/a" | wc -l)" = "$want" ]
states=speed-idle,speed-running,speed-done,speed-failed,home-small,locations-hover
states+=,locations-hover-on,quit-dialog,server-list-empty,server-list-40
"$gallery" --out "$t/s" --only "$states" --theme light,dark --lang en,ar >"$t/states"
clean=$(grep -c '^wrote .* unknown=0$' "$t/states" || true)
if [ "$clean" != 40 ]; then
  echo "want 40 clean 'wrote' lines for the states, got $clean:"
  cat "$t/states"
  exit 1
fi
"$gallery" --out "$t/r" --only usage --report-bounds >"$t/bounds"
png="$t/r/usage-light-en.png"
num='-?[0-9.]+(e[-+][0-9]+)?'
for want in "^text $png ($num ){4}1 28 \"629\.4 MB\"\$" "^key $png usageScroll 0 0 784 660\$" \
  "^thumb $png ($num ){3}$num\$"; do
  grep -Eq "$want" "$t/bounds" || { echo "no line like $want:"; cat "$t/bounds"; exit 1; }
done
status=0
"$gallery" --out "$t/c" --only nothing 2>/dev/null || status=$?
[ "$status" = 2 ] || { echo "an unknown scene exits $status, not 2"; exit 1; }
echo "zivo-gallery: $want scenes, reruns identical"
