#!/usr/bin/env bash
# Lists what the build produced.
build="$1"
cd "$build" || exit 1
for f in kernel-image rados-grace dummy.ko raisecheck.ko; do
  found="$(find . -name "$f" -type f | head -n1)"
  if [[ -n "$found" ]]; then
    echo "built: $found ($(stat -c %s "$found") bytes)"
  else
    echo "not built yet: $f"
  fi
done
echo "boot library objects: $(find . -path '*boot_lib64.dir*' -name '*.o' | wc -l)"
