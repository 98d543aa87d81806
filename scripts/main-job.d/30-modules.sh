#!/usr/bin/env bash
# Loads the built dummy.ko and raisecheck.ko into the hosted kernel stand-in:
# the int_pow suite's results, dummy devices counting discarded packets.
set -euo pipefail
build="$1"
modhost="$build/tests/modhost/modhost"
moddir="$build/modules"
for f in "$modhost" "$moddir/dummy.ko" "$moddir/raisecheck.ko"; do
  if [[ ! -e "$f" ]]; then
    echo "not built: $f"
    exit 1
  fi
done
PATH="/usr/sbin:/sbin:$PATH"
for m in dummy raisecheck; do
  echo "-- modinfo $m.ko"
  modinfo "$moddir/$m.ko" | sed 's/^/   /'
done
echo "-- hosted loader"
"$modhost" "$moddir"
