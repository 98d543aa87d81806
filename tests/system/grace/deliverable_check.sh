#!/usr/bin/env bash
# The rados-grace executable's contract: it needs librados.so.2 and libc.so.6
# only, searches /usr/lib/hollmar at run time, and exports the nine grace
# library functions.
set -uo pipefail
exe="$1"
status=0

needed="$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
if [[ "$needed" != "libc.so.6 librados.so.2 " ]]; then
  echo "FAIL: NEEDED is '$needed', wanted librados.so.2 and libc.so.6 only" >&2
  status=1
fi

paths="$(readelf -d "$exe" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr '\n' ' ')"
if [[ "$paths" != "/usr/lib/hollmar " ]]; then
  echo "FAIL: run-time search path is '$paths', wanted /usr/lib/hollmar" >&2
  status=1
fi

exported="$(nm -D --defined-only "$exe" | awk '$2 == "T" { print $3 }')"
for fn in rados_grace_create rados_grace_dump rados_grace_epochs rados_grace_add \
          rados_grace_member_bulk rados_grace_join_bulk rados_grace_lift_bulk \
          rados_grace_enforcing_toggle rados_grace_enforcing_check; do
  if ! grep -qx "$fn" <<<"$exported"; then
    echo "FAIL: $fn is not exported" >&2
    status=1
  fi
done

if nm -D "$exe" | grep -q 'GLIBCXX\|CXXABI\|GCC_[0-9]'; then
  echo "FAIL: refers to C++ or libgcc_s run-time symbols:" >&2
  nm -D "$exe" | grep 'GLIBCXX\|CXXABI\|GCC_[0-9]' >&2
  status=1
fi

[[ $status == 0 ]] && echo "ok: $needed| $paths| the nine functions exported"
exit $status
