#!/usr/bin/env bash
# Installs into a temporary DESTDIR under two prefixes, checks the installed tree file by file, and
# that uninstalling removes every installed file and the package's own directory, nothing else.
# Usage: install_tree_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
source=$(dirname "$0")/../..
uninstall=$source/scripts/uninstall.sh
# The newest change log entry's date, its trailer written in UTC as "date -uR" gives it.
released=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$source/packaging/changelog" | head -1)" +%F)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fail() {
  echo "install tree under $prefix: $*" >&2
  exit 1
}

# The licence text of a copyright file, from its first line of permission on.
licence() {
  sed -n '/^Permission is hereby granted/,$p' "$1" | grep . || fail "no licence text in $1"
}

for prefix in /usr /opt/heartbeatd; do
  root=$stage$prefix
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null

  # Exactly these files: a dependency that installs its own would show up here.
  expected=$(printf '%s\n' bin/heartbeatd lib/systemd/system/heartbeatd.service \
    share/doc/heartbeatd/changelog.gz share/doc/heartbeatd/copyright share/man/man8/heartbeatd.8.gz)
  actual=$(cd "$root" && find . ! -type d | sed 's#^\./##' | LC_ALL=C sort)
  [ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$actual"

  modes=$(cd "$root" && stat -c '%a %n' $expected)
  [ "$modes" = "$(printf "755 %s\n644 %s\n644 %s\n644 %s\n644 %s" $expected)" ] || fail "modes:"$'\n'"$modes"

  # The unit must start the binary where it was installed, not where the build configured it.
  unit=$root/lib/systemd/system/heartbeatd.service
  exec_start=$(grep '^ExecStart=' "$unit")
  [ "$exec_start" = "ExecStart=$prefix/bin/heartbeatd" ] || fail "unit has $exec_start"

  page=$(gzip -dc "$root/share/man/man8/heartbeatd.8.gz")
  grep -q "^\.TH HEARTBEATD 8 \"$released\" \"heartbeatd $version\"" <<<"$page" ||
    fail "man page header lacks the date $released of the newest change log entry or the version"
  if grep -n '@[A-Z_]*@' "$unit" - <<<"$page"; then fail "placeholders left unfilled"; fi

  [ "$(licence "$root/share/doc/heartbeatd/copyright")" = "$(licence "$source/LICENSE")" ] ||
    fail "copyright lacks the licence of LICENSE"

  # Files of others beside ours stay, and so do the shared directories that hold them.
  mkdir -p "$root/share/doc/other"
  touch "$root/bin/other" "$root/share/doc/other/copyright" "$root/share/man/man8/other.8.gz"
  DESTDIR=$stage "$uninstall" "$build" "$prefix" >/dev/null
  left=$(cd "$root" && find . ! -type d | sed 's#^\./##' | LC_ALL=C sort)
  [ "$left" = "$(printf '%s\n' bin/other share/doc/other/copyright share/man/man8/other.8.gz)" ] ||
    fail "uninstall left or removed:"$'\n'"$left"
  [ ! -e "$root/share/doc/heartbeatd" ] || fail "uninstall left share/doc/heartbeatd"
done
