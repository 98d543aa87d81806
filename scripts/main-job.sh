#!/usr/bin/env bash
# The main job: shows each deliverable at work, as far as it is built.
set -uo pipefail
build="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
for step in "$root"/scripts/main-job.d/*.sh; do
  [[ -e "$step" ]] || continue
  echo "== $(basename "$step" .sh)"
  bash "$step" "$build" || status=1
done
exit $status
