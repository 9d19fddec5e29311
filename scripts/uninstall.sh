#!/usr/bin/env bash
# Removes what "cmake --install BUILD_DIR --prefix PREFIX" installs under $DESTDIR, and the package's own
# directories once empty; the shared ones (bin, share/man/man8, the unit directory) stay.
# Usage: [DESTDIR=...] scripts/uninstall.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1
prefix=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The same install into an empty tree names every path it writes, whatever install ran before.
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$stage" && find . ! -type d | sed 's#^\.##') | while read -r path; do
  if [ -e "${DESTDIR:-}$path" ] || [ -L "${DESTDIR:-}$path" ]; then
    rm -f "${DESTDIR:-}$path"
    echo "uninstall: removed ${DESTDIR:-}$path"
  fi
done
(cd "$stage" && find . -depth -type d -name heartbeatd | sed 's#^\.##') | while read -r dir; do
  if [ -d "${DESTDIR:-}$dir" ]; then rmdir --ignore-fail-on-non-empty "${DESTDIR:-}$dir"; fi
done
