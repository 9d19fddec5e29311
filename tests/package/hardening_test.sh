#!/usr/bin/env bash
# Checks the binary a Debian package installs: built with the distribution's hardening, and stripped.
# Usage: hardening_test.sh PACKAGE.deb
set -euo pipefail
deb=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
binary=$tree/usr/bin/heartbeatd
# PIE, stack protector, fortified calls, read-only relocations, immediate binding. Control-flow
# protection is not asked for: Debian 12's C library start files lack the property note, so no
# program linked on it can carry one.
hardening-check --nocfprotection "$binary"
if readelf -S "$binary" | grep -qE '\.symtab|\.debug_'; then
  echo "hardening: $binary keeps its symbol table or debug sections" >&2
  exit 1
fi
echo "hardening: stripped"
