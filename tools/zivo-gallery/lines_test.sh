#!/usr/bin/env bash
# Every scene in the given languages, light and dark: no line of text is cut by the window's edge
# or a scroll view's: a line is wholly inside or wholly out of sight. A list that scrolls by
# design (its thumb at most three quarters of the view, so the view holds a third more than it
# shows) shows its next row cut at its end: that row says there is more, and is no fault. A
# column meant to fit (its thumb nearly the view's height) is held to the rule.
#   lines_test.sh <zivo-gallery> <languages>
set -euo pipefail
gallery=$1
langs=$2
unset DISPLAY
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
"$gallery" --out "$t/png" --theme light,dark --lang "$langs" --report-bounds >"$t/bounds"
awk '
  $1 == "thumb" { n = ++thumbs[$2]; tx[$2, n] = $3; ty[$2, n] = $4; tw[$2, n] = $5; th[$2, n] = $6 }
  $1 == "cut-line" { cut[++cuts] = $0 }
  END {
    faults = 0
    for (i = 1; i <= cuts; ++i) {
      split(cut[i], f, " ")
      path = f[2]; lineTop = f[4]; lineBottom = f[4] + f[6]; shownTop = f[8]
      shownBottom = f[8] + f[10]
      # The edge that cuts: the bottom of what shows when the line passes it, else the top.
      edge = lineBottom > shownBottom + 0.5 ? shownBottom : shownTop
      scrolls = 0
      for (k = 1; k <= thumbs[path]; ++k) {
        top = ty[path, k]; bottom = top + th[path, k]
        # A thumb of a view whose edge this is: the view spans from above the thumb to the edge.
        if (edge == shownBottom && top <= shownTop && bottom <= edge + 0.5 &&
            th[path, k] <= 0.75 * (edge - top))
          scrolls = 1
      }
      if (!scrolls) {
        print "a line cut by an edge: " cut[i]
        ++faults
      }
    }
    exit faults > 0
  }' "$t/bounds" || {
  echo "zivo-gallery --lang $langs: lines cut by the window's or a scroll view's edge"
  exit 1
}
scenes=$(grep -c '^wrote ' "$t/bounds")
echo "zivo-gallery: $scenes pictures in $langs, no line cut by an edge"
