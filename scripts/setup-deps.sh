#!/usr/bin/env bash
# Installs the Debian packages the build, tests or benchmarks need, only those that are missing.
# Usage: scripts/setup-deps.sh [build|test|bench|stress|fuzz|package|systemd|vm|format|mutate]...
set -euo pipefail

packages=(g++ cmake ninja-build make)
for need in "$@"; do
  case "$need" in
    build) packages+=(dpkg-dev) ;;
    test) packages+=(googletest libgtest-dev iproute2 util-linux strace curl python3 nodejs apache2-utils
      wrk wget libwww-perl monitoring-plugins-basic nginx-light haproxy varnish) ;;
    bench) packages+=(libbenchmark-dev wrk nginx-light gnuplot-nox util-linux iproute2 procps) ;;
    stress) packages+=(nginx-light strace valgrind util-linux iproute2 procps) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev lintian systemd devscripts) ;;
    systemd) packages+=(mmdebstrap systemd-container util-linux python3) ;;
    vm) packages+=(qemu-system-x86 openssh-client e2fsprogs) ;;  # beside systemd's, as make test-vm asks for both
    format) packages+=(clang-format git) ;;
    mutate) packages+=(python3 git) ;;
    *) echo "setup-deps: unknown need '$need'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup-deps: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The servers among them (nginx, haproxy, varnish) are only run by the tests and benchmarks, each
# in a namespace of its own: their installation neither starts their system services (a policy
# that refuses every start, for as long as the installation lasts, unless the machine has one) nor
# leaves those services enabled at boot.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  "${sudo[@]}" sh -c "printf '#!/bin/sh\nexit 101\n' >$policy && chmod 755 $policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
for p in "${missing[@]}"; do
  case "$p" in
    nginx-light) unit=nginx ;;
    haproxy | varnish) unit=$p ;;
    *) continue ;;
  esac
  if [ -d /run/systemd/system ]; then "${sudo[@]}" systemctl disable --quiet "$unit" 2>/dev/null || true; fi
done
