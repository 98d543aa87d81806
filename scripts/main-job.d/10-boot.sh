#!/usr/bin/env bash
# Boots kernel-image under qemu (SeaBIOS) through the project's multiboot
# test loader, once through each entry, and shows the probe's report.
build="$1"
image="$build/kernel-image"
loader="$build/tests/loader/loader.elf"
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "skipped: qemu-system-x86_64 not installed"
  exit 0
fi
for f in "$image" "$loader"; do
  [[ -f "$f" ]] || { echo "not built yet: $f"; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
for entry in 32 64; do
  echo "-- kernel-image through its ${entry}-bit entry, loaded at 0x1234000"
  timeout 60 qemu-system-x86_64 -m 512M -no-reboot -display none -net none \
    -serial "file:$tmp/serial-$entry.txt" -monitor none \
    -device isa-debug-exit,iobase=0xf4,iosize=4 \
    -kernel "$loader" -initrd "$image" \
    -append "entry=$entry load=0x1234000 -- nokaslr"
  rc=$?
  grep -E '^(LOADER|PROBE) ' "$tmp/serial-$entry.txt" |
    grep -vE '^PROBE (e820\.|screen_info\.|efi_)'
  if [[ $rc -eq 33 ]]; then
    echo "qemu exit status 33: the probe passed"
  else
    echo "qemu exit status $rc: the boot failed"
    status=1
  fi
done
exit $status
