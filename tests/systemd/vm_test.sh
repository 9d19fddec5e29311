#!/usr/bin/env bash
# Boots a Debian 12 guest under KVM (its own kernel, cgroup v2) and runs the booted unit test inside it, one verdict a line.
# Usage: vm_test.sh WORK_DIR PACKAGE.deb   (as root; WORK_DIR keeps the built disk between runs)
set -euo pipefail
work=$1
deb=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -w /dev/kvm ]; then
  echo "SKIP the booted unit test in a Debian 12 guest: /dev/kvm is missing or not writable here"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "vm test: building the guest's disk needs root" >&2; exit 1; }
[ -f "$deb" ] || { echo "vm test: no package at $deb" >&2; exit 1; }
command -v qemu-system-x86_64 >/dev/null || { echo "vm test: qemu-system-x86_64 is not installed" >&2; exit 1; }

image=$("$here/vm_image.sh" "$work")
run=$work/run
rm -rf "$run"
mkdir -p "$run"
qemu=
stop_guest() {
  if [ -n "$qemu" ] && kill -0 "$qemu" 2>/dev/null; then
    guest poweroff >/dev/null 2>&1 || true
    for _ in $(seq 300); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$qemu" 2>/dev/null || true
  fi
}
trap stop_guest EXIT
trap 'exit 1' INT TERM

# A free port on this machine's loopback for the guest's sshd; the user-mode network is restricted,
# so the guest reaches nothing outside itself and only that forwarded port reaches it.
# KVM where the processor virtualizes in hardware. A /dev/kvm without it (a paravirtual KVM that
# runs only guest kernels built for it) hangs Debian's kernel before its first line: then qemu
# emulates the processor, slower (the guest boots in about 30 s on four cores) but with the same
# kernel and cgroups.
if grep -qwE 'vmx|svm' /proc/cpuinfo; then
  accel=(-enable-kvm -cpu host -smp 2)
else
  accel=(-accel tcg,thread=multi -cpu max -smp 4)
  echo "vm test: no hardware virtualization under /dev/kvm here: the guest's processor is emulated" >&2
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The disk is used as a snapshot: what the run writes is gone when the guest ends.
qemu-system-x86_64 "${accel[@]}" -m 4G -display none -monitor none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append "root=/dev/vda rw console=ttyS0" \
  -drive file="$image/disk.img",format=raw,if=virtio,snapshot=on \
  -nic user,model=virtio-net-pci,restrict=on,hostfwd=tcp:127.0.0.1:"$port"-:22 \
  -serial file:"$run/console.log" </dev/null >"$run/qemu.log" 2>&1 &
qemu=$!

guest() {
  ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=5 \
    -o ServerAliveInterval=10 -i "$image/id_ed25519" -p "$port" root@127.0.0.1 "$@"
}
for _ in $(seq 90); do
  kill -0 "$qemu" 2>/dev/null || { echo "vm test: qemu ended: $(tail -3 "$run/qemu.log")" >&2; exit 1; }
  guest true 2>/dev/null && break
  sleep 2
done
guest true || { echo "vm test: no ssh from the guest after 180 s: $(tail -5 "$run/console.log")" >&2; exit 1; }
echo "guest: kernel $(guest uname -r), /sys/fs/cgroup is $(guest stat -fc %T /sys/fs/cgroup), $(guest systemctl --version | head -1)"

# The test's scripts and the package in, then the test, its container on the guest's own cgroups.
tar -C "$here" -c . | guest 'mkdir -p /root/systemd-test && tar -C /root/systemd-test -x'
guest 'cat >/root/heartbeatd.deb' <"$deb"
status=0
guest timeout 1500 /root/systemd-test/booted_unit_test.sh /var/lib/heartbeatd-test /root/heartbeatd.deb |
  tee "$run/verdicts.log" || status=$?
# What the guest exists for: every verdict runs there, the cgroup v2 ones included.
if grep -q '^SKIP' "$run/verdicts.log"; then
  echo "vm test: verdicts were skipped in the guest, where each must run" >&2
  exit 1
fi
exit "$status"
