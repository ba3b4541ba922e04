#!/usr/bin/env bash
# The keyboard focus is seen on every control: on each screen, sheet and dialog, light and dark,
# every stop that Tab reaches differs from the same control unfocused by at least 3:1 along a
# one-pixel line around it (zivo-gallery --report-focus). Prints each screen's weakest stop.
#   focus_test.sh <zivo-gallery> <language>
set -euo pipefail
gallery=$1
lang=$2
unset DISPLAY
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
scenes=intro,shell-wide,shell-compact,locations,server-list,settings-0,settings-1,settings-2
scenes+=,settings-3,settings-4,language,window-language,window-sites,usage,theme-sheet
scenes+=,pause-sheet,speed-idle,speed-done,restore-code,report,move-account,legal-terms
scenes+=,quit-dialog
"$gallery" --out "$t/png" --only "$scenes" --theme light,dark --lang "$lang" --report-focus \
  >"$t/focus"
awk '
  $1 == "focus" {
    ++stops
    name = $2 " " $3 " " $4
    if (!(name in weakest) || $6 < weakest[name]) { weakest[name] = $6; at[name] = $5 }
    if ($6 < 3) { print "focus hard to see: " $0; ++faults }
  }
  END {
    for (name in weakest) printf "%s: weakest %s at %s\n", name, weakest[name], at[name]
    if (stops == 0) { print "no stop reached"; exit 1 }
    printf "%d stops\n", stops
    exit faults > 0
  }' "$t/focus" | sort
awk '$1 == "focus" && $6 < 3 { bad = 1 } END { exit bad }' "$t/focus"
