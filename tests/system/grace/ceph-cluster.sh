#!/usr/bin/env bash
# A throw-away single-node Ceph cluster on 127.0.0.1: one monitor, one
# memstore OSD, no manager.  Everything it writes stays inside DIR.
#
#   ceph-cluster.sh start DIR [--cephx]   prints the path of DIR/ceph.conf
#   ceph-cluster.sh stop DIR              stops the daemons by PID, removes DIR
#   ceph-cluster.sh run [--cephx] -- CMD  starts a cluster in a fresh temporary
#                                         directory, runs CMD with CEPH_CONF and
#                                         GRACE_CLUSTER_DIR set, always stops it
#
# With --cephx the cluster requires cephx; DIR/keyring holds client.admin's key.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--cephx] | stop DIR | run [--cephx] -- CMD..." >&2
  exit 2
}

free_port() {
  # Let the kernel choose; the monitor binds it a moment later.
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_cluster() {
  local dir="$1" pidfile pid i pids=()
  [[ -d "$dir" ]] || return 0
  for pidfile in "$dir"/osd.0.pid "$dir"/mon.a.pid; do
    [[ -s "$pidfile" ]] || continue
    pid="$(cat "$pidfile")"
    kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

start_cluster() {
  local dir="$1" cephx="$2" port fsid auth i
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  port="$(free_port)"
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  auth=none
  [[ "$cephx" == 1 ]] && auth=cephx

  cat > "$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$port]
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
auth cluster required = $auth
auth service required = $auth
auth client required = $auth
keyring = $dir/keyring
run dir = $dir
crash dir = $dir/crash
log file = $dir/\$name.log
admin socket = $dir/\$name.\$pid.asok
pid file = $dir/\$name.pid
mon cluster log file = $dir/cluster.log
mon data avail warn = 1
mon data avail crit = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
paxos propose interval = 0.01
paxos min wait = 0.001
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
client mount timeout = 15
rados mon op timeout = 15
ms bind retry count = 1
ms bind retry delay = 1

[mon.a]
mon data = $dir/mon.a

[osd.0]
osd data = $dir/osd.0
osd objectstore = memstore
memstore device bytes = 1073741824
# Stopped by its PID, the OSD saves its memstore so that a restart finds it.
osd fast shutdown = false
EOF

  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null ||
    return 1
  ceph-authtool "$dir/keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n osd.0 \
    --cap mon 'allow profile osd' --cap osd 'allow *' >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$port]" "$dir/monmap" >/dev/null ||
    return 1

  mkdir -p "$dir/mon.a" "$dir/osd.0" "$dir/crash"
  ceph-mon -c "$dir/ceph.conf" -i a --mkfs --monmap "$dir/monmap" --keyring "$dir/keyring" \
    >/dev/null || return 1
  # Fails at once when another process took the port in the meantime.
  ceph-mon -c "$dir/ceph.conf" -i a >/dev/null 2>&1 || return 1

  local osd_uuid
  osd_uuid="$(cat /proc/sys/kernel/random/uuid)"
  timeout 30 ceph -c "$dir/ceph.conf" osd new "$osd_uuid" 0 >/dev/null 2>&1 || return 1
  ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >/dev/null 2>&1 || return 1
  ceph-osd -c "$dir/ceph.conf" -i 0 >/dev/null 2>&1 || return 1

  # Ready when a real write goes through.
  timeout 30 ceph -c "$dir/ceph.conf" osd pool create fixture-ready >/dev/null 2>&1 || return 1
  for ((i = 0; i < 300; i++)); do
    if timeout 5 rados -c "$dir/ceph.conf" -p fixture-ready put ready /dev/null 2>/dev/null; then
      echo "$dir/ceph.conf"
      return 0
    fi
    sleep 0.1
  done
  echo "ceph-cluster: cluster in $dir did not become ready" >&2
  return 1
}

cmd="${1:-}"
shift || true
case "$cmd" in
  start)
    [[ $# -ge 1 ]] || usage
    dir="$1"
    cephx=0
    [[ "${2:-}" == --cephx ]] && cephx=1
    # A port taken between choosing and binding it: try again on another.
    for attempt in 1 2 3; do
      if start_cluster "$dir" "$cephx"; then
        exit 0
      fi
      stop_cluster "$dir"
    done
    echo "ceph-cluster: could not start a cluster in $dir" >&2
    exit 1
    ;;
  stop)
    [[ $# -ge 1 ]] || usage
    stop_cluster "$1"
    ;;
  run)
    cephx_arg=()
    if [[ "${1:-}" == --cephx ]]; then
      cephx_arg=(--cephx)
      shift
    fi
    [[ "${1:-}" == -- ]] || usage
    shift
    [[ $# -ge 1 ]] || usage
    dir="$(mktemp -d "${TMPDIR:-/tmp}/grace-cluster.XXXXXX")"
    trap 'stop_cluster "$dir"' EXIT
    trap 'exit 130' INT TERM
    conf="$("$0" start "$dir" "${cephx_arg[@]}")"
    status=0
    CEPH_CONF="$conf" GRACE_CLUSTER_DIR="$dir" "$@" || status=$?
    exit $status
    ;;
  *)
    usage
    ;;
esac
