#!/usr/bin/env bash
# Installs under a temporary prefix, then has systemd-analyze verify the unit and rate its exposure.
# Usage: systemd_unit_test.sh BUILD_DIR
set -euo pipefail
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd), so the unit is not verified"
  exit 77
fi
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/heartbeatd.service

fail() {
  echo "systemd unit: $*" >&2
  exit 1
}

# verify checks that ExecStart exists and, through man, that Documentation=man:heartbeatd(8) resolves.
docs=()
if ! command -v man >/dev/null; then
  echo "note: man is not installed, so Documentation= is not checked"
  docs=(--man=no)
fi
# Unknown keys and bad values are only warnings (status 0), so any line naming the unit fails too.
out=$(MANPATH=$prefix/share/man systemd-analyze verify "${docs[@]}" "$unit" 2>&1) || fail "verify failed:"$'\n'"$out"
if grep -F heartbeatd <<<"$out"; then fail "verify warned"; fi

# The threshold counts tenths: exposure 2.0 or lower is "OK" or better.
report=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) || fail "exposure over 2.0:"$'\n'"$report"
grep 'Overall exposure level' <<<"$report"
