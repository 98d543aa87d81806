#!/usr/bin/env bash
# Builds everything and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
"$root/scripts/main-job.sh" "$build"
