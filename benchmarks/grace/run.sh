#!/usr/bin/env bash
# Runs the grace benchmark against a throw-away cluster.
#   benchmarks/grace/run.sh BUILD_DIR [SECONDS_PER_LEVEL]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
exec "$root/tests/system/grace/ceph-cluster.sh" run -- \
  "$build/tools/grace/grace_bench" "${2:-3}"
