#!/usr/bin/env bash
# Boots kernel-image under qemu (SeaBIOS) through GRUB (i386-pc, made with
# grub-mkimage) with "nokaslr" and an initial RAM disk, and shows the
# probe's report and the checks' verdict.
build="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
image="$build/kernel-image"
constants="$build/payload/include/boot/payload_constants.h"
for f in "$image" "$constants"; do
  [[ -f "$f" ]] || { echo "not built yet: $f"; exit 1; }
done
echo "-- kernel-image through GRUB's kernel and initrd loading commands (32-bit entry)"
out="$(PYTHONPATH="$root/tests/system" PYTHONDONTWRITEBYTECODE=1 \
  python3 "$root/tests/system/boot/boot_test.py" --case grub_kernel_nokaslr \
  --image "$image" --payload-constants "$constants" 2>&1)"
rc=$?
printf '%s\n' "$out" | tr -d '\r' | sed -n 's/.*\(PROBE \)/\1/p; /^\(PASS\|FAIL\|SKIPPED\)/p' |
  grep -avE '^PROBE (e820\.|screen_info\.|efi_)'
case $rc in
  0) echo "the GRUB boot passed" ;;
  77) echo "skipped"; exit 0 ;;
  *) echo "the GRUB boot failed (status $rc)"; exit 1 ;;
esac
