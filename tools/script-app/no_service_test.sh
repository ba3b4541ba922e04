#!/usr/bin/env bash
# Zivo with the script application and no service, in a network namespace of its own without
# links (so no adapter qualifies): every call gets its fallback, its error or not implemented, and
# quitApp ends the host with 0 after its answer.
#   no_service_test.sh <Zivo> <script-app.so>
set -euo pipefail
zivo=$1
app=$2
if ! unshare -rn true 2>/dev/null; then
  echo "skipped: no user and network namespace can be made here"
  exit 77
fi
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/pipe" "$t/programdata" "$t/config" "$t/run"
chmod 700 "$t/run"
cat >"$t/script" <<'END'
{"listen":true}
{"call":"getState"}
{"call":"connectedSince"}
{"call":"getStats"}
{"call":"setBootConnect"}
{"call":"getProtect"}
{"call":"netInfo"}
{"call":"connect","args":{"host":"x"}}
{"call":"setDnsFilter","args":{"on":true}}
{"call":"quitApp"}
END
cat >"$t/want" <<'END'
state "disconnected"
answer getState "disconnected"
answer connectedSince i32:0
answer getStats [i32:0,i32:0]
answer setBootConnect null
answer getProtect {"fallback":true,"killSwitch":false,"lanAccess":true}
answer netInfo {"adapter":"","mccmnc":"","net":"none","operator":""}
error connect unavailable Zivo service is not running
notimpl setDnsFilter
answer quitApp null
END
status=0
# Headless, off any session bus, with a lock folder of its own; the window's state changes are
# another matter than the calls.
ZIVO_PIPE_DIR="$t/pipe" ZIVO_PROGRAMDATA="$t/programdata" ZIVO_CONFIG_HOME="$t/config" \
  ZIVO_APP_LIBRARY="$app" ZIVO_SCRIPT="$t/script" ZIVO_HEADLESS=1 XDG_RUNTIME_DIR="$t/run" \
  DBUS_SESSION_BUS_ADDRESS= timeout 30 unshare -rn "$zivo" >"$t/got" || status=$?
grep -v '^tray window ' "$t/got" | diff -u "$t/want" -
if [ "$status" -ne 0 ]; then
  echo "Zivo exited with $status"
  exit 1
fi
