#!/usr/bin/env bash
# Builds, once per package list, a bootable minimal Debian 12 root from the host's apt sources; prints its path.
# Usage: debian_root.sh DIR   (the root lands in DIR/<hash of what it is built from>/)
set -euo pipefail
dir=$1
suite=bookworm
packages=systemd,systemd-sysv,dbus,curl,iproute2,man-db
key=$(printf '%s\n' minbase "$suite" "$packages" | sha256sum | cut -c1-16)
root=$dir/$key
if [ -e "$root/usr/lib/systemd/systemd" ]; then
  echo "$root"
  exit 0
fi

. "$(dirname "$0")/apt_sources.sh"

mkdir -p "$dir"
rm -rf "$dir"/*
# minbase has no hosts file; a real system has one, and the service resolves localhost through it.
timeout 900 mmdebstrap --quiet --variant=minbase --include="$packages" "${aptopts[@]}" \
  --customize-hook='printf "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n" > "$1/etc/hosts"' \
  "$suite" "$root.new" "${sources[@]}" >&2
mv "$root.new" "$root"
echo "$root"
