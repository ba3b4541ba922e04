#!/usr/bin/env bash
# A demo that fails keeps the service's log ring: the tunnel demo on the programs of BIN, but with a
# probe responder in server that says it is ready and answers nothing, so that the tunnel never
# proves it carries data and the demo fails; the kept logs must hold the ring ("logs") with the
# connect in it, beside the programs' own logs. As root (ctest label demo).
#
#   scripts/demo_failure_test.sh BIN
set -euo pipefail
case ${1:-} in
  -h | --help)
    echo "usage: scripts/demo_failure_test.sh BIN"
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
    exit 0
    ;;
esac
[ $# -eq 1 ] && [ -d "$1" ] || {
  echo "usage: scripts/demo_failure_test.sh BIN   (BIN: a build's bin folder)" >&2
  exit 2
}
bin=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
no() {
  echo "demo failure: $*; the demo said:" >&2
  sed 's/^/  /' "$work/out" >&2
  local log
  for log in "$work"/logs/*/svc.log; do
    [ -f "$log" ] || continue
    echo "the service's own lines ($log):" >&2
    tail -n 30 "$log" | sed 's/^/  /' >&2
  done
  exit 1
}

mkdir "$work/bin"
for f in "$bin"/*; do ln -s "$f" "$work/bin/"; done
rm "$work/bin/probe-responder"
cat >"$work/bin/probe-responder" <<'STANDIN'
#!/bin/sh
echo "ready (a stand-in that answers nothing)"
exec sleep 300
STANDIN
chmod 0755 "$work/bin/probe-responder"

if ZIVO_DEMO_LOGS=$work/logs "$src/scripts/demo" --bin "$work/bin" >"$work/out" 2>&1; then
  no "it passed with a responder that answers nothing"
fi
lab=$(ls "$work/logs" 2>/dev/null | head -n 1)
[ -n "$lab" ] || no "no logs kept in $work/logs"
ring=$work/logs/$lab/svc-ring.log
[ -s "$ring" ] || no "no log ring kept: $(ls "$work/logs/$lab")"
grep -Eq '^[0-9:.]+ connect [^ ]+: ' "$ring" || no "the kept ring holds no connect: $(head -n 5 "$ring")"
grep -q "^demo: the service's log ring ([0-9]* lines) is $ring\$" "$work/out" ||
  no "it does not name the kept ring"
echo "ok: the failed demo kept the service's log ring, $(wc -l <"$ring") lines, with its connect"
