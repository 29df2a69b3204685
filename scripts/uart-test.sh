#!/usr/bin/env bash
# Runs the driver against Linux's own serial drivers: a virtual machine with
# two 16550 UARTs linked back to back and an emulated FT232 USB adapter
# linked to a third UART, every byte between them passed and logged by a
# relay on this side. The tests inside call DrvMain as a host does, with the
# simulator on the partner port, and the report lists what they checked.
#
#   scripts/uart-test.sh            build, boot the machine, run the tests
#   scripts/uart-test.sh -- CMD...  run CMD in the machine instead (from the
#                                   project's root, as root, /tmp private;
#                                   the build tree's tests are built first)
#
# Builds into build-uart/ (or the build tree named by TCLINK_UART_BUILD) and
# keeps Debian's kernel package under its vm/cache. The report goes to
# uart-report.txt in the build tree as well. KVM is used where a guest boots
# on it; otherwise the machine runs under TCG (about five seconds to boot).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TCLINK_UART_BUILD:-build-uart}
case "$build" in /*) ;; *) build=$root/$build ;; esac
vm=$build/vm
cache=$vm/cache

command=()
case "${1:-}" in
  "") ;;
  --) shift; command=("$@") ;;
  *) echo "usage: scripts/uart-test.sh [-- COMMAND...]" >&2; exit 2 ;;
esac

scripts/setup.sh --deps
mkdir -p "$cache" "$vm"

# --- the kernel: Debian's own, unpacked, never installed ---------------------
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
kernel_image() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1
}
kernel_package=$(kernel_image)
if [ -z "$kernel_package" ]; then
  $sudo apt-get update -qq
  kernel_package=$(kernel_image)
fi
if [ -z "$kernel_package" ]; then
  echo "uart-test: apt knows no linux-image-amd64; check the apt sources" >&2
  exit 1
fi
kernel_release=${kernel_package#linux-image-}
kernel_root=$cache/$kernel_release
if [ ! -f "$kernel_root/boot/vmlinuz-$kernel_release" ]; then
  echo "uart-test: fetching $kernel_package"
  rm -rf "$kernel_root" "$cache"/download && mkdir -p "$cache"/download
  if ! (cd "$cache"/download && apt-get download -q "$kernel_package") >"$cache"/download.log 2>&1
  then
    echo "uart-test: could not download $kernel_package; see $cache/download.log" >&2
    exit 1
  fi
  dpkg-deb -x "$cache"/download/"$kernel_package"_*.deb "$kernel_root.part"
  rm -rf "$cache"/download
  depmod -b "$kernel_root.part" "$kernel_release"
  mv "$kernel_root.part" "$kernel_root"
fi

# --- the initramfs: busybox, the init script and the modules it loads -------
initramfs=$vm/initramfs-$kernel_release.cpio.gz
if [ ! -f "$initramfs" ] || [ tests/uart/init -nt "$initramfs" ] || [ "$0" -nt "$initramfs" ]; then
  staging=$vm/initramfs
  rm -rf "$staging" && mkdir -p "$staging"/bin "$staging"/modules
  cp /bin/busybox "$staging"/bin/busybox
  cp tests/uart/init "$staging"/init
  for module in virtio_pci 9pnet_virtio 9p xhci_pci ftdi_sio; do
    modprobe -d "$kernel_root" -S "$kernel_release" --show-depends "$module"
  done |
    awk '$1 == "insmod" { print $2 }' | awk '!seen[$0]++' |
    while read -r module; do
      cp "$module" "$staging"/modules/
      basename "$module" >> "$staging"/modules/order
    done
  (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) > "$initramfs.part"
  mv "$initramfs.part" "$initramfs"
fi

# --- one run of the machine ---------------------------------------------------
# run_machine ACCEL SECONDS: runs out/command in the machine; the command's
# status, or 124 when the machine did not finish in time, 125 when it ended
# without a status.
relay_pid=""
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  relay_pid=""
}
trap stop_relay EXIT

run_machine() {
  local accel=$1 seconds=$2
  rm -f "$vm"/out/status "$vm"/out/relay.log "$vm"/relay/*.sock
  mkdir -p "$vm"/relay
  coproc RELAY { exec python3 tests/uart/relay.py "$vm"/relay "$vm"/out/relay.log a:b c:d; }
  # shellcheck disable=SC2153 # set by coproc
  relay_pid=$RELAY_PID
  local ready=""
  read -r -t 10 ready <&"${RELAY[0]}" || true
  if [ "$ready" != "ready" ]; then
    echo "uart-test: the relay did not start" >&2
    stop_relay
    return 125
  fi
  local status=0
  timeout --kill-after=5 "$seconds" qemu-system-x86_64 \
    -machine pc,accel="$accel" -cpu max -smp 2 -m 512 \
    -nodefaults -display none -no-reboot \
    -kernel "$kernel_root/boot/vmlinuz-$kernel_release" -initrd "$initramfs" \
    -append "console=ttyS0 quiet panic=-1" \
    -chardev stdio,id=console,signal=off -device isa-serial,chardev=console,iobase=0x3f8,irq=4 \
    -chardev socket,id=a,path="$vm"/relay/a.sock -device isa-serial,chardev=a,iobase=0x2f8,irq=3 \
    -chardev socket,id=b,path="$vm"/relay/b.sock -device isa-serial,chardev=b,iobase=0x3e8,irq=5 \
    -chardev socket,id=d,path="$vm"/relay/d.sock -device isa-serial,chardev=d,iobase=0x2e8,irq=7 \
    -device qemu-xhci,id=usb \
    -chardev socket,id=c,path="$vm"/relay/c.sock -device usb-serial,bus=usb.0,chardev=c \
    -fsdev local,id=rootfs,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=rootfs,mount_tag=root \
    -fsdev local,id=outfs,path="$vm"/out,security_model=none \
    -device virtio-9p-pci,fsdev=outfs,mount_tag=out \
    </dev/null 2>"$vm"/qemu.log || status=$?
  stop_relay
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then return 124; fi
  [ -s "$vm"/out/status ] || return 125
  return "$(cat "$vm"/out/status)"
}

mkdir -p "$vm"/out
write_command() { # the shell text the machine runs
  {
    echo "cd '$root' || exit 1"
    echo "export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp"
    printf '%s\n' "$1"
  } > "$vm"/out/command
}

# KVM where a guest boots on it: a nested hypervisor may offer /dev/kvm on
# which the stock kernel never comes up. The answer is kept per kernel.
accel=tcg
if [ -w /dev/kvm ]; then
  probe=$vm/accel-$kernel_release
  if [ ! -f "$probe" ]; then
    write_command "true"
    if run_machine kvm 20 >/dev/null 2>&1; then echo kvm > "$probe"; else echo tcg > "$probe"; fi
  fi
  accel=$(cat "$probe")
fi
machine="Linux $kernel_release under ${accel^^}"
echo "uart-test: machine with $machine"
echo "$machine" > "$vm"/out/machine

# The tests, also for a command given (scripts/bench.sh runs some of them).
cmake -S . -B "$build" -DTCLINK_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target uart_tests -- --no-print-directory >/dev/null
tests=${build#"$root"/}/tests/uart/uart_tests

if [ ${#command[@]} -gt 0 ]; then
  write_command "$(printf '%q ' "${command[@]}")"
  status=0
  run_machine "$accel" 300 || status=$?
  exit "$status"
fi

# --- the tests ------------------------------------------------------------------
rm -f "$vm"/out/report
write_command "TCLINK_UART_REPORT=/tmp/out/report TCLINK_RELAY_LOG=/tmp/out/relay.log \
  $tests --gtest_brief=1 --gtest_color=no"
status=0
run_machine "$accel" 300 || status=$?

report=$build/uart-report.txt
{
  echo "Serial drivers of $machine (QEMU's 16550A UARTs and FT232):"
  [ -f "$vm"/out/report ] && sed 's/^/  /' "$vm"/out/report
} > "$report"
cat "$report"
case $status in
  0) echo "uart-test: passed" ;;
  124) echo "uart-test: the machine did not finish within 300 s" >&2 ;;
  125) echo "uart-test: the machine ended without running the tests; see $vm/qemu.log" >&2 ;;
  *) echo "uart-test: FAILED (status $status)" >&2 ;;
esac
exit "$status"
