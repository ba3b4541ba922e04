# shellcheck shell=bash
# Shared by the lab's commands (sourced, not run). A lab is two network namespaces, zivo-pc-<id>
# and zivo-server-<id>, and a state folder /run/zivo-lab/<id> holding what the commands need to
# find it again: checkout (the checkout whose scripts made it), lab.env (names and paths), svc.env
# (the service's environment), connect.json, the lab authority, the pid files and the programs'
# logs. Every checkout on the machine shares /run/zivo-lab.

lab_root=/run/zivo-lab
lab_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The programs a lab runs: `up` takes them from its --bin folder, and whatever builds for a lab
# (scripts/bench, scripts/demo) builds these.
lab_programs=(zivo-svc zivo-call awg-node probe-responder dns-responder)

lab_die() {
  echo "lab: $*" >&2
  exit 1
}

lab_say() {
  echo "lab: $*" >&2
}

# A command line the command does not take: what was wrong, then the usage; exit 2.
lab_usage() {
  echo "lab: $1" >&2
  echo "$2" >&2
  exit 2
}

# Builds the targets into the checkout's build/ (the dev preset), its progress shown as it goes (on
# a terminal one line that is rewritten), all of the build's output in build/$1-build.log; a
# failed build shows its last lines and ends the command.
lab_build() {
  local log=$lab_repo/build/$1-build.log tty=0
  shift
  echo "building $* in build/ (a first build takes minutes; log: build/${log##*/})"
  mkdir -p "$lab_repo/build"
  [ ! -t 1 ] || tty=1
  if ! { (cd "$lab_repo" && cmake --preset dev && cmake --build build --target "$@"); } 2>&1 |
    tee "$log" | awk -v tty="$tty" '/^\[[0-9]+\/[0-9]+\]/ {
      if (tty) { printf "\r%s\033[K", substr($0, 1, 110); shown = 1 } else print
      fflush()
    }
    END { if (shown) print "" }'; then
    tail -n 30 "$log" >&2
    lab_die "the build failed; the whole log is $log"
  fi
}

# `--help` or `-h` as the one argument, or first: the usage and the command's own header comment
# (the lines after the first up to the first one that is no comment) on standard output; exit 0.
lab_help() {
  local usage=$1
  shift
  case ${1:-} in -h | --help) ;; *) return 0 ;; esac
  echo "$usage"
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
  exit 0
}

# The labs there are, with the checkout that made each, on standard error.
lab_list() {
  local id checkout
  for id in $(lab_ids); do
    checkout=$(lab_checkout "$id")
    echo "  $id  ${checkout:-(checkout unknown)}" >&2
  done
}

lab_need_root() {
  [ "$(id -u)" -eq 0 ] || lab_die "needs root (network namespaces, TUN devices)"
}

# Sets LAB_ID, LAB_PC, LAB_SERVER and LAB_DIR for an id; the names follow from the id alone, so a
# lab whose state folder is gone can still be taken down.
lab_names() {
  case $1 in
    '' | *[!0-9a-f]*) lab_die "bad lab id '$1'" ;;
  esac
  LAB_ID=$1
  LAB_PC=zivo-pc-$1
  LAB_SERVER=zivo-server-$1
  LAB_DIR=$lab_root/$1
}

# The names in the folder of named network namespaces. Read as a folder, not with `ip netns list`,
# which asks the kernel about each one and prints an error for every namespace mounted only in
# another mount namespace (another checkout's lab, or a test's): no lab shows another's trouble.
lab_netns_names() {
  [ -d /run/netns ] && ls -1 /run/netns
  return 0
}

# The ids of every lab there is: state folders and namespaces that are left.
lab_ids() {
  {
    [ -d "$lab_root" ] && ls -1 "$lab_root"
    lab_netns_names | sed -n -E 's/^zivo-(pc|server)-([0-9a-f]+)$/\2/p'
  } | sort -u
}

# Whether a namespace of lab $1 is left.
lab_netns_left() {
  lab_netns_names | grep -q -E -- "^zivo-(pc|server)-$1\$"
}

# The checkout that made the lab of an id; empty when its state does not say.
lab_checkout() {
  cat "$lab_root/$1/checkout" 2>/dev/null || true
}

# The id given, or the only lab of this checkout. Anything else lists the labs there are, with
# their checkouts, and exits 2: a lab of another checkout is never picked for lack of an id.
lab_pick() {
  if [ $# -gt 0 ] && [ -n "$1" ]; then
    lab_names "$1"
    return
  fi
  local id ours=() all=()
  for id in $(lab_ids); do
    all+=("$id")
    [ "$(lab_checkout "$id")" != "$lab_repo" ] || ours+=("$id")
  done
  if [ ${#ours[@]} -eq 1 ]; then
    lab_names "${ours[0]}"
    return
  fi
  if [ ${#all[@]} -eq 0 ]; then
    lab_die "no lab is up"
  fi
  if [ ${#ours[@]} -eq 0 ]; then
    lab_say "no lab of this checkout ($lab_repo) is up; the labs there are:"
  else
    lab_say "${#ours[@]} labs of this checkout are up; name one:"
  fi
  lab_list
  exit 2
}

# Like lab_pick, and an id that names no lab (no state folder, no namespace) is an error that
# lists the labs there are.
lab_pick_existing() {
  lab_pick "$@"
  if [ ! -d "$LAB_DIR" ] && [ ! -e "/run/netns/$LAB_PC" ] && [ ! -e "/run/netns/$LAB_SERVER" ]; then
    if [ -z "$(lab_ids)" ]; then
      lab_die "no lab $LAB_ID: no lab is up"
    fi
    lab_say "no lab $LAB_ID; the labs there are:"
    lab_list
    exit 1
  fi
}

# Loads lab.env of the lab named by lab_names.
lab_load() {
  [ -f "$LAB_DIR/lab.env" ] || lab_die "lab $LAB_ID: no state in $LAB_DIR"
  # shellcheck source=/dev/null
  . "$LAB_DIR/lab.env"
}

node_ns() {
  case $1 in
    pc) echo "$LAB_PC" ;;
    server) echo "$LAB_SERVER" ;;
    *) lab_die "no node '$1' (pc or server)" ;;
  esac
}

# True while the process lives (a zombie counts as gone).
lab_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# True when the process runs in the namespace: a pid in a pid file may have been reused.
lab_in_ns() {
  local want have
  want=$(stat -L -c %i "/run/netns/$2" 2>/dev/null) || return 1
  have=$(stat -L -c %i "/proc/$1/ns/net" 2>/dev/null) || return 1
  [ "$want" = "$have" ]
}

# Polls a command every 0.1 s until it succeeds; false after the given seconds.
lab_wait() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

lab_none_alive() {
  local pid
  for pid in "$@"; do
    lab_alive "$pid" && return 1
  done
  return 0
}

# Ends every process of the namespace: TERM, and KILL what is left after 10 s.
lab_kill_ns() {
  local ns=$1 pids
  [ -e "/run/netns/$ns" ] || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  if ! lab_wait 10 lab_none_alive $pids; then
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    lab_say "$ns: killing $pids"
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    lab_wait 5 lab_none_alive $pids || lab_say "$ns: processes $pids do not end"
  fi
}

# The lab's service as the machine's service manager would tell it where no systemd runs: the
# record "zivo" of the file-backed manager in the lab's program data (ZIVO_PROGRAMDATA), running
# from here until lab_svc_stop.
lab_scm_running() {
  mkdir -p -m 0755 "$LAB_DIR/programdata/zivo-scm"
  printf '{"name":"zivo","displayName":"Zivo VPN","binaryPath":"%s","state":"%s"}\n' \
    "$LAB_BIN/zivo-svc" running >"$LAB_DIR/programdata/zivo-scm/zivo.json"
}

# The lab's service in pc: zivo-svc debug with the environment of svc.env, in a session of its
# own (a Ctrl-C at the terminal is for the script, which takes the lab down in order), its output
# appended to svc.log. Returns once the pipe is there.
lab_svc_start() {
  local -a env
  mapfile -t env <"$LAB_DIR/svc.env"
  # A socket left by the service before: the wait below is for the new one.
  rm -f "$LAB_DIR/pipe/zivo"
  # `ip netns exec` mounts a sysfs of its own, which hides the cgroup2 tree: mount it again in that
  # private mount namespace, so the proxy core's job is a cgroup the kill switch can name (without
  # it the service falls back to process groups and says so in its log).
  setsid ip netns exec "$LAB_PC" sh -c \
    'mount -t cgroup2 none /sys/fs/cgroup 2>/dev/null; exec "$@"' sh \
    env -i "${env[@]}" "$LAB_BIN/zivo-svc" debug >>"$LAB_DIR/svc.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$LAB_DIR/svc.pid"
  lab_wait 20 lab_svc_listening "$pid" || lab_die "zivo-svc: no pipe at $LAB_DIR/pipe/zivo after 20 s"
  lab_scm_running
}

lab_svc_listening() {
  lab_alive "$1" || lab_die "zivo-svc ended at start; $LAB_DIR/svc.log says:
$(tail -n 20 "$LAB_DIR/svc.log")"
  [ -S "$LAB_DIR/pipe/zivo" ]
}

# Stops the lab's service as the service manager would (its stop sequence takes the tunnel down)
# and waits for it to end; KILL after 20 s.
lab_svc_stop() {
  local pid
  pid=$(cat "$LAB_DIR/svc.pid" 2>/dev/null) || return 0
  if lab_alive "$pid" && lab_in_ns "$pid" "$LAB_PC"; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! lab_wait 20 lab_none_alive "$pid"; then
      lab_say "zivo-svc ($pid) did not stop in 20 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      lab_wait 5 lab_none_alive "$pid" || true
    fi
  fi
  rm -f "$LAB_DIR/svc.pid"
  local record=$LAB_DIR/programdata/zivo-scm/zivo.json
  [ ! -f "$record" ] || sed -i 's/"state":"running"/"state":"stopped"/' "$record"
}

# One pipe call from pc, as the desktop program makes it: `lab_call CALL [ARGS]` or
# `lab_call --watch ...`; zivo-call's output and status.
lab_call() {
  ip netns exec "$LAB_PC" env ZIVO_PIPE_DIR="$LAB_DIR/pipe" "$LAB_BIN/zivo-call" "$@"
}

# One pipe call from pc as the program the lab's service admits (LAB_APP in lab.env, else
# zivo-call itself): zivo-call bound over that program's file in a mount namespace of its own and
# run in the file's group, as the door takes only that program. After lab_load.
lab_call_admitted() {
  if [ -z "${LAB_APP:-}" ]; then
    lab_call "$@"
    return
  fi
  # The file's group, not the name's: the group may go while the lab runs.
  local gid
  gid=$(stat -c %g "$LAB_APP") || return 1
  # shellcheck disable=SC2016
  ip netns exec "$LAB_PC" env ZIVO_PIPE_DIR="$LAB_DIR/pipe" unshare -m sh -c \
    'src=$1 dst=$2 gid=$3; shift 3
    mount --bind "$src" "$dst" && exec setpriv --regid "$gid" --clear-groups "$dst" "$@"' \
    sh "$LAB_BIN/zivo-call" "$LAB_APP" "$gid" "$@"
}

# The service's log ring, oldest first, one line each (the "logs" call's lines), with the JSON
# escapes of quotes and backslashes undone (a quoted empty signer reads "", not \"\").
lab_ring() {
  lab_call_admitted logs | sed -n 's/^{"id":1,"ok":true,"result":\["\(.*\)"\]}$/\1/p' |
    sed 's/","/\n/g' | sed 's/\\"/"/g; s/\\\\/\\/g'
}
