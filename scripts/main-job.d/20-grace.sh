#!/usr/bin/env bash
# rados-grace at work on a throw-away cluster: creates the grace database
# with the default pool and object, runs a grace period through it and
# shows each state; the cluster is stopped and removed afterwards.
build="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="$(find "$build" -name rados-grace -type f -perm -u+x | head -n1)"
if [[ -z "$tool" ]]; then
  echo "rados-grace not built"
  exit 1
fi
export GRACE_TOOL="$tool"
exec "$root/tests/system/grace/ceph-cluster.sh" run -- bash -c '
  set -u
  # Standard error is merged so that failures show in order.
  step() {
    echo "\$ rados-grace $*"
    "$GRACE_TOOL" "$@" 2>&1 || echo "(exit status $?)"
  }
  step add node1 node2
  step dump
  step start node1
  step join node2
  step dump
  step noenforce node2
  step lift node1
  step dump
  step enforce node2
  step lift node1 node2
  step dump
  step member node1 node3
  step remove node2
  step dump
  echo "object as the rados CLI reads it:"
  rados -p nfs-hollmar stat grace
  rados -p nfs-hollmar get grace - | od -An -tu8
  rados -p nfs-hollmar listomapkeys grace
'
