#!/usr/bin/env bash
# Builds, once per package list, a bootable Debian 12 disk with its own kernel and the booted test's tools; prints its directory.
# Usage: vm_image.sh DIR   (as root; the disk, kernel, initrd and ssh key land in DIR/<hash of what it is built from>/)
set -euo pipefail
mkdir -p "$1"
dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm
# Debian's own kernel and systemd as a Debian 12 install boots them (cgroup v2 only), sshd for the
# commands, and what booted_unit_test.sh needs to run its container there.
packages=linux-image-amd64,systemd,systemd-sysv,dbus,udev,kmod,openssh-server,mmdebstrap,systemd-container,util-linux,procps,curl,iproute2,man-db,python3,strace
# The container's root, built on this machine (the guest has no way out to fetch packages): the
# guest's copy of it is found by debian_root.sh there as already built.
container=$("$here/debian_root.sh" "$dir/container")
key=$(printf '%s\n' "$suite" "$packages" "$(basename "$container")" "$(sha256sum <"$0")" | sha256sum | cut -c1-16)
image=$dir/$key
if [ -e "$image/disk.img" ]; then
  echo "$image"
  exit 0
fi

. "$here/apt_sources.sh"

find "$dir" -mindepth 1 -maxdepth 1 ! -name container -exec rm -rf {} +
mkdir -p "$image.new"
root=$image.new/root
ssh-keygen -q -t ed25519 -N '' -C heartbeatd-vm -f "$image.new/id_ed25519"
# The guest: the root disk by its virtio name, networkd taking the user-mode network's address for
# the forwarded ssh port, root's login by this key alone, and a hosts file as a real system has.
timeout 1200 mmdebstrap --quiet --variant=minbase --include="$packages" "${aptopts[@]}" \
  --customize-hook='printf "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n" > "$1/etc/hosts"' \
  --customize-hook='echo heartbeatd-vm > "$1/etc/hostname"' \
  --customize-hook='echo "/dev/vda / ext4 defaults 0 1" > "$1/etc/fstab"' \
  --customize-hook='printf "[Match]\nName=en*\n\n[Network]\nDHCP=yes\n" > "$1/etc/systemd/network/wired.network"' \
  --customize-hook='chroot "$1" systemctl enable --quiet systemd-networkd' \
  --customize-hook="install -D -m 600 '$image.new/id_ed25519.pub' \"\$1/root/.ssh/authorized_keys\"" \
  "$suite" "$root" "${sources[@]}" >&2
# The container's root where the guest's run of the test looks for it.
mkdir -p "$root/var/lib/heartbeatd-test/roots"
cp -a "$container" "$root/var/lib/heartbeatd-test/roots/"
cp "$root"/boot/vmlinuz-* "$image.new/vmlinuz"
cp "$root"/boot/initrd.img-* "$image.new/initrd.img"
# Room for the test's fresh copy of the container root per run and the journal under load.
mkfs.ext4 -q -F -L heartbeatd-vm -d "$root" "$image.new/disk.img" 6G
rm -rf "$root"
mv "$image.new" "$image"
echo "$image"
