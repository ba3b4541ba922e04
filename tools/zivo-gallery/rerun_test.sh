#!/usr/bin/env bash
# zivo-gallery without a display: every scene asked for is written, with a glyph for every
# character, and a second run writes the same bytes; bad usage exits 2.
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
status=0
"$gallery" --out "$t/c" --only nothing 2>/dev/null || status=$?
[ "$status" = 2 ] || { echo "an unknown scene exits $status, not 2"; exit 1; }
echo "zivo-gallery: $want scenes, reruns identical"
