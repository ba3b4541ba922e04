# shellcheck shell=bash
# The desktop program in a lab (sourced, not run), shared by scripts/demo and scripts/lab/desktop:
# backend-sim in server, a session bus with tray-watcher and a display in pc, and Zivo on a fresh
# store. The caller has made the lab with ZIVO_APP_EXE (the set-group-id copy of Zivo the service
# admits), sets lab (its id), state (its state folder), bin (the programs), LAB_BIN and LAB_APP
# (from lab.env), and has a function fail; every process started here joins app_pids, which the
# caller ends.

app_pids=()

# True while PID is a running child of this script: a pid of one that ended may be another's now.
our_child() {
  local stat
  [ "$1" -gt 0 ] 2>/dev/null && lab_alive "$1" || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$2" = $$ ]
}

# The lines of a file from the start as they come, each after a prefix (a line that begins with it
# already keeps its own), until this script ends them; the tail's pid joins app_pids.
follow() {
  local file=$1 prefix=$2 re
  re=$(printf '%s' "$2" | sed 's|[]*.^$\\/[]|\\&|g')
  tail -n +1 -F --pid=$$ "$file" 2>/dev/null | sed -u "s/^\($re \)\{0,1\}/$prefix /" &
  app_pids+=($!)
}
# Waits at most $2 seconds for a line matching the regular expression $3 in file $1, counting
# from line $4 (default 1).
wait_line() {
  local file=$1 secs=$2 re=$3 from=${4:-1} i
  for ((i = 0; i < secs * 10; i++)); do
    tail -n +"$from" "$file" 2>/dev/null | grep -Eq -- "$re" && return 0
    sleep 0.1
  done
  return 1
}
lines_of() { wc -l <"$1"; }

# The copy of Zivo is set-group-id: started by root in another group it would be a secure start,
# which takes none of the settings the lab gives it (pipe, store, backend). It runs with its group
# as its own: app_group starts a command so, for LAB_APP.
app_group=()
desk_app_group() { app_group=(setpriv --regid "$(stat -c %g "$LAB_APP")" --clear-groups); }

# The simulator's sign-up token.
sim_token=lab-token
# The simulator in server on the lab's address, on ports of its own beside awg-node's.
desk_account_port=8443
desk_v1_port=8444
desk_doh_port=8445
desk_speed_port=8446
# The scenario: the account, v1 and resolver roles, and one server "Lab" with the lab's key, port
# and obfuscation map, answering pings (TCP 443), the UDP probe and the speed test.
desk_scenario() {
  local entry
  entry=$(sed -E 's/"name":"[^"]*"/"name":"Lab"/; s/"clientAddress":"[^"]*",//; s/^\{/{"country":"DE",/' \
    "$state/connect.json")
  printf '%s\n' "{\"token\":\"$sim_token\",\"netTag\":\"lab\",\"country\":\"DE\",\"pingPort\":443," \
    "\"servers\":[{\"id\":\"lab\",\"host\":\"10.250.0.1\",\"ping\":\"accept\",\"probe\":\"answer\",\"entry\":$entry}]," \
    "\"roles\":[{\"role\":\"account\",\"host\":\"10.250.0.1\",\"port\":$desk_account_port}," \
    "{\"role\":\"v1\",\"host\":\"10.250.0.1\",\"port\":$desk_v1_port}," \
    "{\"role\":\"doh\",\"host\":\"10.250.0.1\",\"port\":$desk_doh_port,\"path\":\"/dns-query\"}," \
    "{\"role\":\"speed\",\"host\":\"10.250.0.1\",\"port\":$desk_speed_port,\"size\":8388608,\"rateMbps\":40}]}"
}

# backend-sim in server on 10.250.0.1 with its own authority, its lines followed as [sim] (in
# sim.out); its env for Zivo in $state/sim/env, and Zivo's assets with the simulator's server list
# in $assets ($state/assets).
desk_backend() {
  desk_scenario >"$state/scenario.json"
  chmod 0600 "$state/scenario.json"
  echo "scenario: token $sim_token; account :$desk_account_port, v1 :$desk_v1_port, resolver" \
    ":$desk_doh_port, speed :$desk_speed_port; the server Lab (DE, 10.250.0.1) with the lab's key," \
    "port and obfuscation, ping TCP 443 and the UDP probe"
  mkdir -m 0700 "$state/sim"
  : >"$state/sim.out"
  scripts/lab/exec "$lab" server backend-sim --scenario "$state/scenario.json" --out "$state/sim" \
    >"$state/sim.out" 2>"$state/sim.log" </dev/null &
  app_pids+=($!)
  follow "$state/sim.out" "[sim]"
  wait_line "$state/sim.out" 10 '^ready$' || fail "backend-sim did not start: $(tail -n 5 "$state/sim.log")"
  assets=$state/assets
  cp -rL "$bin/data/app_assets" "$assets"
  scripts/lab/exec "$lab" server backend-sim --scenario "$state/scenario.json" --print-servers \
    >"$assets/assets/servers.json"
  echo "Zivo's servers.json (its --print-servers list):"
  sed -E 's/("HeaderProtectionKey": ")[0-9a-f]+"/\1..."/' "$assets/assets/servers.json"
}

# In pc: a session bus and tray-watcher on it (its lines followed as [tray], in tray.out), and the
# display $1 when given (a person's own: XAUTHORITY goes with it), else an Xvfb of its own. Sets
# runtime, bus, display and desk_env (what Zivo needs of them).
desk_session() {
  runtime=$state/runtime
  mkdir -m 0700 "$runtime"
  bus=unix:path=$state/bus
  scripts/lab/exec "$lab" pc dbus-daemon --session --nofork --nopidfile --address="$bus" \
    --print-address=1 >"$state/bus.out" 2>&1 </dev/null &
  app_pids+=($!)
  wait_line "$state/bus.out" 10 '^unix:' || fail "dbus-daemon did not start: $(cat "$state/bus.out")"
  : >"$state/tray.out"
  scripts/lab/exec "$lab" pc env XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="$bus" \
    HOME="$runtime" tray-watcher watch >"$state/tray.out" 2>&1 </dev/null &
  app_pids+=($!)
  follow "$state/tray.out" "[tray]"
  desk_env=(XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="$bus" HOME="$runtime")
  if [ -n "${1:-}" ]; then
    display=$1
    [ -z "${XAUTHORITY:-}" ] || desk_env+=(XAUTHORITY="$XAUTHORITY")
  else
    # -noreset: the server would start over whenever its last client goes (between two runs of
    # Zivo, or between two shots), and a client coming then loses its connection.
    scripts/lab/exec "$lab" pc Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1600x1000x24 \
      3>"$state/display" >"$state/xvfb.log" 2>&1 </dev/null &
    app_pids+=($!)
    wait_line "$state/display" 10 '^[0-9]+$' ||
      fail "Xvfb did not start: $(grep -v '^$' "$state/xvfb.log" | tail -n 1)"
    display=:$(head -n 1 "$state/display")
  fi
  desk_env+=(DISPLAY="$display")
}

# Zivo in pc on a fresh store ($state/config-$1) with only LANG ($2) of the locale variables, the
# simulator's env, the assets of desk_backend and the UI probe at $state/ui-probe; also the lab's
# program data, where the machine's service manager (a file-backed one here) tells the lab's
# service running. Its pid in zivo_pid, its lines in zivo_log ($state/zivo-$1.log), followed as
# [zivo].
desk_zivo() {
  local config=$state/config-$1
  zivo_log=$state/zivo-$1.log
  mkdir -m 0700 "$config"
  : >"$zivo_log"
  # shellcheck disable=SC2016
  scripts/lab/exec "$lab" pc env -i PATH="$LAB_BIN:/usr/bin:/bin" LANG="$2" "${desk_env[@]}" \
    ZIVO_PIPE_DIR="$state/pipe" ZIVO_PROGRAMDATA="$state/programdata" \
    ZIVO_CONFIG_HOME="$config" ZIVO_APP_ASSETS="$assets" \
    ZIVO_UI_PROBE="$state/ui-probe" "${app_group[@]}" bash -c '. "$0" && exec "$1"' \
    "$state/sim/env" "$LAB_APP" \
    >"$zivo_log" 2>&1 </dev/null &
  zivo_pid=$!
  app_pids+=("$zivo_pid")
  follow "$zivo_log" "[zivo]"
}
