#!/usr/bin/env bash
# The install as an operator makes it, and the lab's connect against the installed service: the
# build BUILD installed with DESTDIR into a scratch root under the prefix /opt/zivo; the tree holds
# zivo-svc and Zivo side by side (no set-group-id bit before `zivo-svc install`), Zivo's data where
# it loads it and the desktop entry naming the installed Zivo; both programs run from there; and a
# lab whose service is the installed zivo-svc connects, carries a ping through the tunnel and goes
# down. As root (ctest label netns); nothing is installed outside the scratch root.
#
#   scripts/install_test.sh BUILD
set -euo pipefail
case ${1:-} in
  -h | --help)
    echo "usage: scripts/install_test.sh BUILD"
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
    exit 0
    ;;
esac
[ $# -eq 1 ] && [ -d "$1" ] || {
  echo "usage: scripts/install_test.sh BUILD   (BUILD: a build folder)" >&2
  exit 2
}
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
lab=
cleanup() {
  [ -z "$lab" ] || "$src/scripts/lab/down" "$lab" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
no() {
  echo "install: $*" >&2
  exit 1
}

DESTDIR=$work/root cmake --install "$build" --prefix /opt/zivo >"$work/install.log" ||
  no "cmake --install failed: $(tail -n 5 "$work/install.log")"
dir=$work/root/opt/zivo/lib/zivo
for f in zivo-svc Zivo data/app.so data/fonts.conf data/app_assets/assets/servers.json \
  data/app_assets/assets/direct_apps.json data/app_assets/assets/fallback.bundle.json; do
  [ -f "$dir/$f" ] || no "no $f in $dir"
done
for f in zivo-svc Zivo; do
  [ -x "$dir/$f" ] || no "$f is not executable"
  [ ! -g "$dir/$f" ] || no "$f is set-group-id before zivo-svc install gave it its group"
done
entry=$work/root/opt/zivo/share/applications/zivo.desktop
grep -qx 'Exec="/opt/zivo/lib/zivo/Zivo"' "$entry" || no "the desktop entry names no /opt/zivo Zivo: $(cat "$entry")"
grep -qx 'Type=Application' "$entry" || no "the desktop entry is no application's"
version=$("$dir/zivo-svc" version) || no "the installed zivo-svc does not run"
[ "$("$dir/Zivo" --version)" = "$version" ] || no "the installed Zivo does not say version $version"
echo "ok: installed under $work/root/opt/zivo: zivo-svc and Zivo $version, data, desktop entry"

# The lab's programs: the installed service, the build's test peers and client.
mkdir "$work/bin"
ln -s "$dir/zivo-svc" "$work/bin/zivo-svc"
for p in zivo-call awg-node probe-responder dns-responder; do ln -s "$build/bin/$p" "$work/bin/$p"; done
lab=$("$src/scripts/lab/up" --bin "$work/bin" 2>"$work/up.log") || no "the lab did not come up: $(tail -n 5 "$work/up.log")"
svc=$(cat "/run/zivo-lab/$lab/svc.pid")
[ "$(readlink "/proc/$svc/exe")" = "$dir/zivo-svc" ] ||
  no "the lab's service runs $(readlink "/proc/$svc/exe"), not the installed one"
args=$(cat "/run/zivo-lab/$lab/connect.json")
line=$(printf '{"id":1,"call":"connect","args":%s}' "$args")
"$src/scripts/lab/exec" "$lab" pc zivo-call --watch --until connected --timeout 30 --line "$line" \
  >"$work/connect.out" || no "no \"connected\" within 30 s: $(tail -n 5 "$work/connect.out")"
"$src/scripts/lab/exec" "$lab" pc ping -c 1 -W 5 10.8.0.1 >/dev/null || no "no ping through the tunnel"
echo "ok: the installed zivo-svc (pid $svc) connected the lab $lab and a ping crossed the tunnel"
"$src/scripts/lab/down" "$lab" 2>/dev/null
lab=
