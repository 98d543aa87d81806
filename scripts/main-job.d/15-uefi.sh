#!/usr/bin/env bash
# Boots kernel-image under OVMF x64 through its PE entry (qemu's -kernel)
# and shows the stub's messages and the probe's report.
build="$1"
image="$build/kernel-image"
code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars=/usr/share/OVMF/OVMF_VARS_4M.fd
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "skipped: qemu-system-x86_64 not installed"
  exit 0
fi
if [[ ! -f "$code" || ! -f "$vars" ]]; then
  echo "skipped: OVMF not installed ($code, $vars)"
  exit 0
fi
[[ -f "$image" ]] || { echo "not built yet: $image"; exit 1; }
tmp="$(mktemp -d)"
qemu_pid=
trap '[[ -n "$qemu_pid" ]] && kill "$qemu_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
cp "$vars" "$tmp/vars.fd"
# "mem=" makes the stub say that it keeps the physical placement fixed.
append="mem=512M main-job=uefi"
echo "-- kernel-image under OVMF x64 through its PE entry: -kernel -append \"$append\""
qemu-system-x86_64 -m 512M -no-reboot -display none -net none \
  -serial "file:$tmp/serial.txt" -monitor none \
  -device isa-debug-exit,iobase=0xf4,iosize=4 \
  -drive "if=pflash,format=raw,readonly=on,file=$code" \
  -drive "if=pflash,format=raw,file=$tmp/vars.fd" \
  -kernel "$image" -append "$append" </dev/null 2>"$tmp/qemu.err" &
qemu_pid=$!
# An image that returns to the firmware ends in the boot manager's Shell:
# stop there rather than wait for the time-out.
rc=
why="no report within 60 s"
for _ in $(seq 1 120); do
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    wait "$qemu_pid"
    rc=$?
    break
  fi
  if grep -qa 'Shell> ' "$tmp/serial.txt" 2>/dev/null && ! grep -qa '^PROBE ' "$tmp/serial.txt"; then
    why="the image returned to the firmware (its boot manager reached the Shell)"
    break
  fi
  sleep 0.5
done
if [[ -z "$rc" ]]; then
  kill "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
else
  why="qemu exit status $rc"
fi
qemu_pid=
tr -d '\r' < "$tmp/serial.txt" | sed -n 's/.*\(EFI stub: \)/\1/p; /^PROBE /p' |
  grep -avE '^PROBE (e820(_ext)?\.|screen_info\.|efi_memdesc\.|efi_table\.)'
if [[ "$rc" == 33 ]]; then
  echo "qemu exit status 33: the probe passed"
  exit 0
fi
echo "the UEFI boot failed: $why"
exit 1
