#!/usr/bin/env bash
# Installs the Debian package into a booted Debian 12 container and checks what the unit promises, one verdict a line.
# Usage: booted_unit_test.sh WORK_DIR PACKAGE.deb   (as root; WORK_DIR keeps the built root between runs)
set -euo pipefail
work=$1
deb=$2
here=$(cd "$(dirname "$0")" && pwd)
passed=0
failed=0
skipped=0

pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
skip() { echo "SKIP $1: $2"; skipped=$((skipped + 1)); }
summary() { echo "systemd: $passed passed, $failed failed, $skipped skipped"; }
# Without a container nothing below can be checked: the run fails and says why.
cannot_boot() {
  fail "boot a Debian 12 container" "$1"
  summary
  exit 1
}

[ "$(id -u)" -eq 0 ] || cannot_boot "systemd-nspawn needs root"
[ -f "$deb" ] || cannot_boot "no package at $deb"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || cannot_boot "$tool is not installed"
done

base=$("$here/debian_root.sh" "$work/roots") || cannot_boot "the Debian root could not be built"
root=$work/run/root
nspawn=
memory_hierarchy=
shutdown_container() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn"
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  # The memory cgroups the container's systemd made once allowed to, empty now that it has ended.
  if [ -n "$memory_hierarchy" ]; then
    find "$memory_hierarchy" -mindepth 1 -depth -type d | grep -vxFf "$work/run/memory-before" |
      xargs -r rmdir 2>/dev/null || true
  fi
  rm -rf "$work/run"
}
trap shutdown_container EXIT
trap 'exit 1' INT TERM

# A fresh copy of the root per run, with the package installed as on a machine not yet booted:
# the maintainer scripts enable the unit, and the boot starts it.
rm -rf "$work/run"
mkdir -p "$work/run"
cp -a "$base" "$root"
cp "$deb" "$root/tmp/heartbeatd.deb"
# journald's rate limit for every unit lowered to 200 lines in 30 s (it scales that by free disk
# space, to 800 at most): a few thousand requests then show whether the unit's lines escape it.
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nRateLimitIntervalSec=30s\nRateLimitBurst=200\n' >"$root/etc/systemd/journald.conf.d/rate-limit.conf"
timeout 120 chroot "$root" dpkg -i /tmp/heartbeatd.deb >"$work/run/dpkg.log" 2>&1 ||
  cannot_boot "dpkg -i failed: $(tail -3 "$work/run/dpkg.log")"

# The container's systemd gets the descriptor limit a booted host's has, the kernel's own bound,
# rather than whatever this shell was started with, to which the unit's LimitNOFILE would be cut.
# nspawn's own system call filter refuses bpf() to the container, where systemd then goes without
# the unit's IP address filter (IPAddressDeny, IPAddressAllow) and says nothing: allowed here, the
# filter is in force as on a booted host.
# Where this machine is booted with systemd, nspawn asks it for a scope of the container's own, its
# cgroups delegated: on cgroup v2 a cgroup that holds processes cannot pass a controller down, so in
# the unit that ran this (an ssh or CI service, a login session) the container's systemd would get
# no memory controller and set no unit's memory bound. Elsewhere there is no systemd to ask.
[ -d /run/systemd/system ] && unit=() || unit=(--keep-unit)
setsid systemd-nspawn --quiet --register=no "${unit[@]}" -D "$root" --boot --private-network \
  --rlimit=NOFILE="$(cat /proc/sys/fs/nr_open)" --system-call-filter=bpf \
  </dev/null >"$work/run/console.log" 2>&1 &
nspawn=$!
pid1=
for _ in $(seq 300); do
  kill -0 "$nspawn" 2>/dev/null || cannot_boot "systemd-nspawn ended: $(tail -5 "$work/run/console.log")"
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && pid1=$child
  done
  [ -n "$pid1" ] && break
  sleep 0.1
done
[ -n "$pid1" ] || cannot_boot "no systemd in the container after 30 s: $(tail -5 "$work/run/console.log")"

# A command inside the container, in all its namespaces, with its own environment, never unbounded.
in_container() { in_container_for 60 "$@"; }
in_container_for() {
  local seconds=$1
  shift
  timeout "$seconds" nsenter -t "$pid1" -m -u -i -n -p -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_COLORS=0 SYSTEMD_PAGER= "$@"
}
# PID 1 answers only once its private bus socket exists, shortly after it starts.
for _ in $(seq 150); do
  booted=$(in_container systemctl is-system-running --wait 2>&1) || true
  [[ $booted == *"Failed to connect to bus"* ]] || break
  sleep 0.2
done
case "$booted" in
  running|degraded) ;;
  *) cannot_boot "the container's systemd reports '$booted': $(tail -5 "$work/run/console.log")" ;;
esac

prop() { in_container systemctl show -P "$1" heartbeatd; }
status_code() { in_container curl -s -m 5 -o /dev/null -w '%{http_code}' http://localhost:9000/ || true; }
# The unit's journal, the service's lines and systemd's about it; since the last mark, once marked.
# The mark is a time, a microsecond after the journal's last entry: this journalctl, given a cursor
# and a match, skips the first matching entry after the cursor when the cursor's own entry does not
# match (a restart's first line, a fatal line, the one "Failed to start" at priority err).
since=
unit_log() { in_container journalctl -q -u heartbeatd -o cat --no-pager ${since:+--since="$since"}; }
mark_log() {
  local last
  last=$(in_container journalctl -q -n 1 -o export | sed -n 's/^__REALTIME_TIMESTAMP=//p')
  last=$((last + 1))
  since=@$((last / 1000000)).$(printf %06d $((last % 1000000)))
}
# Polls for up to $1 seconds until the command succeeds.
within() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
is_state() { [ "$(prop ActiveState)" = "$1" ]; }
restarted_from() { [ "$(prop NRestarts)" -gt "$1" ] && is_state active && [ "$(prop MainPID)" != "$2" ]; }
# How the last process ended, read while the unit waits to restart it: "exited 0", "killed 13".
# (systemd counts SIGPIPE a clean end as it does status 0, so its journal lines tell them apart no
# better than "Deactivated successfully".)
ending() {
  local shown
  for _ in $(seq 25); do
    shown=$(in_container systemctl show -p SubState -p ExecMainCode -p ExecMainStatus heartbeatd | sort | tr '\n' ' ')
    if [[ $shown == *SubState=auto-restart* ]]; then
      awk '{ split($1, c, "="); split($2, s, "="); print (c[2] == 1 ? "exited" : "killed"), s[2] }' <<<"$shown"
      return
    fi
    sleep 0.2
  done
  echo "no restart pending"
}
# The same, watched from before what ends the process: on a slow machine (an emulated guest) the
# commands that end it can take longer than the 2 s the restart waits. Then ended_by sets $ended.
watch_ending() { ending >"$work/run/ending" & watcher=$!; }
ended_by() { wait "$watcher" || true; ended=$(cat "$work/run/ending"); }
# The container's clock in microseconds since boot, in shell arithmetic: awk's %d stops at 2^31.
uptime_us() {
  local seconds
  read -r seconds _ < <(in_container cat /proc/uptime)
  echo $(( ${seconds%.*} * 1000000 + 10#${seconds#*.} * 10000 ))
}
# The host's PID of the container's process $1, for the host kernel's log.
host_pid() {
  local ns status
  ns=$(readlink /proc/"$pid1"/ns/pid)
  for status in /proc/[0-9]*/status; do
    if [[ $(grep '^NSpid:' "$status" 2>/dev/null) =~ ^NSpid:[[:space:]]+([0-9]+)([[:space:]]+[0-9]+)*[[:space:]]+$1$ ]] &&
       [ "$(readlink "${status%/status}"/ns/pid 2>/dev/null)" = "$ns" ]; then
      echo "${BASH_REMATCH[1]}"
      return
    fi
  done
}
# A clean slate for the next check: running, with the start limit's count at zero.
fresh_start() {
  in_container systemctl reset-failed heartbeatd 2>/dev/null || true
  in_container systemctl start heartbeatd || true
  mark_log
}

# After boot: enabled by the package, started by the boot, serving, logging to the journal.
enabled=$(in_container systemctl is-enabled heartbeatd 2>&1 || true)
active=$(in_container systemctl is-active heartbeatd 2>&1 || true)
if [ "$enabled/$active" = enabled/active ]; then pass "after boot: enabled and active"
else fail "after boot: enabled and active" "is-enabled '$enabled', is-active '$active'"; fi

code=$(status_code)
[ "$code" = 204 ] && pass "a request from inside the container is answered 204" ||
  fail "a request from inside the container is answered 204" "got '$code'"

if within 5 eval 'unit_log | grep -qx "time=\"[-0-9T:]*Z\" level=info msg=\"Received a heartbeat query from 127.0.0.1\""'; then
  pass "the plain log line is in journalctl -u heartbeatd -o cat"
else fail "the plain log line is in journalctl -u heartbeatd -o cat" "$(unit_log | tail -3)"; fi

# Type=notify: a restart returns only once the new process serves.
in_container systemctl restart heartbeatd
code=$(status_code)
if [ "$(prop Type)" = notify ] && [ "$code" = 204 ]; then
  pass "ready only once listening: the first request right after systemctl restart is answered"
else fail "ready only once listening" "Type=$(prop Type), first request got '$code'"; fi

sigign=$(in_container grep '^SigIgn:' /proc/"$(prop MainPID)"/status | awk '{ print $2 }')
if (( (16#$sigign & 0x1000) == 0 )); then pass "SIGPIPE is not ignored in the service (SigIgn $sigign)"
else fail "SIGPIPE is not ignored in the service" "SigIgn $sigign"; fi

security=$(in_container systemd-analyze security heartbeatd 2>&1 || true)
exposure=$(sed -n 's/.*Overall exposure level for heartbeatd.service: \([0-9.]*\).*/\1/p' <<<"$security")
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }'; then
  pass "systemd-analyze security in the booted system: exposure $exposure"
else fail "systemd-analyze security in the booted system: exposure at most 1.0" "got '$exposure'"; fi
# A protection dropped from the unit may cost less than the bound leaves: each one systemd rates is
# to be in force, by name, but for those the unit leaves open on purpose.
open_by_design=(
  'RootDirectory=/RootImage='                # the package's files in the machine's own tree, read-only to it
  'RestrictAddressFamilies=~AF_UNIX'         # the readiness notice, and the C library's name-service cache
  'RestrictAddressFamilies=~AF_(INET|INET6)' # serving, and resolving localhost
  'ProcSubset='                              # the listen backlog is read from /proc/sys/net/core/somaxconn
  'PrivateNetwork='                          # its peers are on the machine's own loopback
  'DeviceAllow='                             # ProtectClock=yes itself lets it read the real-time clock
  'IPAddressDeny='                           # rated open for having an allow list at all, loopback only here
)
open=$(awk '$1 == "✗" { print $2 }' <<<"$security" | grep -vxFf <(printf '%s\n' "${open_by_design[@]}") || true)
if [ -n "$exposure" ] && [ -z "$open" ]; then
  pass "systemd-analyze security: every protection it rates in force but the ${#open_by_design[@]} left open on purpose"
else fail "systemd-analyze security: every protection in force but those left open on purpose" \
  "also open: $(echo $open)"; fi

# systemd takes a directive it does not know, or a value it cannot parse, with a warning and goes
# on without it: a misspelt protection would be dropped unseen, so the unit must verify silently
# (which also finds the man page its Documentation names: the root has man-db for that), and the
# page is the one "systemctl help heartbeatd" shows an operator.
verified=$(in_container systemd-analyze verify heartbeatd.service 2>&1 || true)
page=$(in_container systemctl help heartbeatd 2>&1 | grep -m1 -o 'heartbeatd \S* answer HTTP heartbeat queries' || true)
if [ -z "$verified" ] && [ -n "$page" ]; then pass "systemd-analyze verify: no unknown directive or bad value in the unit; systemctl help shows its man page"
else fail "systemd-analyze verify: no unknown directive or bad value in the unit, systemctl help shows its man page" \
  "$(tr '\n' ' ' <<<"$verified") help: '$(in_container systemctl help heartbeatd 2>&1 | head -2 | tr '\n' ' ')'"; fi

# The lines expected ($2 on) that are not among those seen ($1), one a line.
missing() {
  local seen=$1
  shift
  printf '%s\n' "$@" | grep -vxFf <(printf '%s\n' "$seen") || true
}

# The protections in force on the running service, as the kernel shows its process.
pid=$(prop MainPID)
status=$(in_container cat /proc/"$pid"/status)
field() { awk -v f="$1:" '$1 == f { print $2 }' <<<"$status"; }
uid=$(field Uid)
seen=$(
  # A user systemd allocates from its range for dynamic users, never root.
  (( uid >= 61184 && uid <= 65519 )) && echo "user dynamic"
  echo "CapBnd $(field CapBnd)"
  echo "Umask $(field Umask)"
  for ns in user uts; do
    [ "$(in_container readlink /proc/"$pid"/ns/$ns)" != "$(in_container readlink /proc/1/ns/$ns)" ] && echo "$ns namespace own"
  done
)
expected=(
  'user dynamic'            # DynamicUser=yes
  'CapBnd 0000000000000000' # CapabilityBoundingSet=
  'Umask 0077'              # UMask=0077
  'user namespace own'      # PrivateUsers=yes
  'uts namespace own'       # ProtectHostname=yes
)
absent=$(missing "$seen" "${expected[@]}")
if [ -z "$absent" ]; then pass "the running service: dynamic user $uid, no capability in its bounding set, umask 0077, user and UTS namespaces of its own"
else fail "the running service's user, capabilities, umask and namespaces" "not so: $(tr '\n' ';' <<<"$absent") seen: uid $uid; $(tr '\n' ';' <<<"$seen")"; fi

# The running service's files as it sees them, read in its mount namespace by root (so that what
# is read-only is the mount's doing, not a permission): read-only or not, a private /tmp, and an
# empty node of mode 0 where systemd made a path inaccessible. The container's own /dev,
# /proc/sys/net and cgroup hierarchy are writable, so what the service sees of them is the unit's doing.
cgroup_root=/sys/fs/cgroup
in_container test -d /sys/fs/cgroup/systemd && cgroup_root=/sys/fs/cgroup/systemd
seen=$(in_container nsenter -t "$pid" -m -- sh -c 'for path; do
    # The mount on top, where one is stacked on another (the private /tmp on the container'"'"'s).
    top=$(findmnt -no OPTIONS,FSROOT -T "$path" | tail -1)
    state=${top%%,*}
    case ${top##* } in */systemd-private-*) state="$state private" ;; esac
    [ "$(stat -c %a "$path")" = 0 ] && state="$state inaccessible"
    echo "$path $state"
  done' sh / /tmp /home /dev /proc/sys/net /proc/kmsg "$cgroup_root" 2>&1)
expected=(
  '/ ro'                       # ProtectSystem=strict (and DynamicUser=yes)
  '/tmp rw private'            # PrivateTmp=yes (and DynamicUser=yes)
  '/home ro inaccessible'      # ProtectHome=yes
  '/dev ro'                    # PrivateDevices=yes: a /dev of its own, the pseudo-devices only
  '/proc/sys/net ro'           # ProtectKernelTunables=yes
  '/proc/kmsg ro inaccessible' # ProtectKernelLogs=yes
  "$cgroup_root ro"            # ProtectControlGroups=yes
)
absent=$(missing "$seen" "${expected[@]}")
if [ -z "$absent" ]; then pass "the running service's mounts: the tree read-only, /tmp private, homes and the kernel log inaccessible, /dev, kernel tunables and cgroups read-only"
else fail "the running service's mounts" "not so: $(tr '\n' ';' <<<"$absent") seen: $(tr '\n' ';' <<<"$seen")"; fi

# What a process started with the unit's own settings may try, and how it ends: a shell in place of
# the service (a drop-in for its command, run once), each attempt in a process of its own. The
# system call filter refuses with EPERM rather than killing the caller (SystemCallErrorNumber=EPERM).
probes=(
  'chown to its own user|touch /tmp/f && chown "$(id -u)" /tmp/f|fails, Operation not permitted' # SystemCallFilter=~@privileged
  'the idle I/O class|ionice -c 3 true|fails, Operation not permitted'                             # SystemCallFilter=~@resources
  'a 32-bit personality|setarch linux32 true|fails, Operation not permitted'                       # LockPersonality=yes
  'a user namespace|unshare -U true|fails, Operation not permitted'                                # RestrictNamespaces=yes
  'a set-user-ID file|touch /tmp/s && chmod u+s /tmp/s|fails, Operation not permitted'           # RestrictSUIDSGID=yes (and DynamicUser=yes)
  "another user's process|ls -d /proc/1|fails, No such file or directory"                          # ProtectProc=invisible
  "SIGPIPE at its default action|(( (16#\$(awk '\$1 == \"SigIgn:\" { print \$2 }' /proc/self/status) & 0x1000) == 0 ))|succeeds" # IgnoreSIGPIPE=no
)
{
  echo 'try() {'
  echo '  out=$(bash -c "$2" 2>&1); status=$?'
  echo '  if [ $status = 0 ]; then echo "$1: succeeds"'
  echo '  elif [ $status -gt 128 ]; then echo "$1: killed by signal $((status - 128))"'
  echo '  else echo "$1: fails, $(grep -oE "Operation not permitted|Permission denied|No such file or directory" <<<"$out" | head -1)"; fi'
  echo '}'
  for probe in "${probes[@]}"; do
    IFS='|' read -r what command _ <<<"$probe"
    printf 'try %q %q\n' "$what" "$command"
  done
  echo 'echo probed'
} | in_container tee /run/sandbox-probe >/dev/null
dropin=/run/systemd/system/heartbeatd.service.d
in_container sh -c "mkdir -p $dropin && printf '[Service]\\nType=oneshot\\nRestart=no\\nStandardOutput=journal\\nExecStart=\\nExecStart=/bin/bash /run/sandbox-probe\\n' >$dropin/probe.conf"
in_container systemctl daemon-reload
mark_log
in_container systemctl restart heartbeatd 2>/dev/null || true
within 5 eval 'unit_log | grep -qx probed' || true
seen=$(unit_log)
mapfile -t expected < <(for probe in "${probes[@]}"; do IFS='|' read -r what _ outcome <<<"$probe"; echo "$what: $outcome"; done)
absent=$(missing "$seen" "${expected[@]}")
if [ -z "$absent" ]; then
  pass "a shell started with the unit's settings: @privileged and @resources calls, a 32-bit personality, a user namespace and a set-user-ID file refused with EPERM, other users' processes hidden, SIGPIPE at its default"
else fail "what a shell started with the unit's settings may do" "not so: $(tr '\n' ';' <<<"$absent") seen: $(grep -F : <<<"$seen" | tr '\n' ';')"; fi
in_container rm -r "$dropin" /run/sandbox-probe
in_container systemctl daemon-reload
fresh_start

# Loopback peers only: a peer on another address of this machine (one from the documentation range
# put on lo) reaching the listener on 127.0.0.1 is dropped by the unit's IP address filter, and a
# peer on 127.0.0.1 is answered.
other=192.0.2.1
in_container ip addr add "$other"/32 dev lo
from_other=$(in_container curl -s -m 2 --interface "$other" -o /dev/null -w '%{http_code}' http://127.0.0.1:9000/ || true)
code=$(status_code)
if [ "$from_other" = 000 ] && [ "$code" = 204 ]; then
  pass "a peer on $other is dropped by the unit's IP address filter, one on 127.0.0.1 answered"
else fail "only loopback peers reach the service" "from $other: '$from_other', from 127.0.0.1: '$code'"; fi

# Under load from 16 connections at once, every query's line reaches the journal as one entry of
# its own, whole, and none is dropped by journald's rate limit.
mark_log
pid=$(prop MainPID)
requests=3000
in_container curl -s -Z --parallel-max 16 -o /dev/null "http://localhost:9000/?[1-$requests]" >/dev/null 2>&1 || true
line='time="[-0-9T:]*Z" level=info msg="Received a heartbeat query from 127.0.0.1"'
service_log() { in_container journalctl -q _SYSTEMD_UNIT=heartbeatd.service _PID="$pid" -o cat --no-pager --since="$since"; }
within 15 eval '[ "$(service_log | grep -cx "$line")" -ge "$requests" ]' || true
entries=$(service_log | wc -l)
whole=$(service_log | grep -cx "$line" || true)
if [ "$entries/$whole" = "$requests/$requests" ]; then
  pass "$requests requests on 16 connections at once: $requests journal entries, each one whole line"
else fail "every line under load is one whole journal entry, none dropped" \
  "$requests requests, $entries entries, $whole of them whole lines; $(in_container journalctl -q -u systemd-journald -o cat -n 2 --no-pager | tr '\n' ' ')"; fi

# The memory bound: set on the unit, and enforced only where the container's cgroup has a memory controller.
# On a cgroup v1 host nspawn hands the container its own part of the host's memory hierarchy, but
# mounted read-only, so the container's systemd makes no memory cgroup for any unit (a booted v1
# host's systemd does). Made writable, and systemd re-executed to see it, the unit's bound is set.
if in_container grep -qE '^cgroup /sys/fs/cgroup/memory cgroup ro,' /proc/self/mounts; then
  # Where that part is in the host's own mount of the hierarchy, to take away what is made there.
  read -r device part < <(awk '$5 == "/sys/fs/cgroup/memory" { print $3, $4 }' /proc/"$pid1"/mountinfo)
  memory_hierarchy=$(awk -v d="$device" '$3 == d && $4 == "/" { print $5; exit }' /proc/self/mountinfo)$part
  find "$memory_hierarchy" -mindepth 1 -type d >"$work/run/memory-before" 2>/dev/null || true
  in_container mount -o remount,rw,bind /sys/fs/cgroup/memory
  in_container systemctl daemon-reexec
  in_container systemctl restart heartbeatd
  pid=$(prop MainPID)
fi
memory_max=$(prop MemoryMax)
cgroup=$(prop ControlGroup)
limit_file=
for file in /sys/fs/cgroup"$cgroup"/memory.max /sys/fs/cgroup/memory"$cgroup"/memory.limit_in_bytes; do
  in_container test -f "$file" && limit_file=$file && break
done

# Descriptors: the unit's limit reaches the service, which holds more idle connections than a
# default limit would allow and still answers a fresh client behind them. Where this machine's own
# hard limit is lower (systemd then gives the closest it may), the check holds as many as that allows.
limits=$(in_container grep '^Max open files' /proc/"$pid"/limits | awk '{ print $4 "/" $5 }')
cap=$(in_container grep '^Max open files' /proc/1/limits | awk '{ print $5 }')
allowed=$(( cap < 524288 ? cap : 524288 ))
held=$(( allowed - 1000 < 24000 ? allowed - 1000 : 24000 ))
# What the memory bound counts of the service, read beside the connections when it has a memory
# controller: the kernel's socket, file and epoll objects of each connection as well as its own.
usage_file=/dev/null
[ -n "$limit_file" ] && usage_file=$(dirname "$limit_file")/$([[ $limit_file == */memory.max ]] && echo memory.current || echo memory.usage_in_bytes)
usage_before=$(in_container cat "$usage_file")
# Where the connections cannot all be made (a lower limit leaves them queued until the timeout
# ends the shell) nothing comes back: the verdict below fails, and the run goes on. A connect that
# leaves the port to the kernel searches the ephemeral range, slower as it fills: 24,000 took 4.6
# minutes on an emulated processor, hence the longer bound.
read -r answer usage_held < <(in_container_for 600 bash -c 'ulimit -n "$(ulimit -Hn)" || exit
  for _ in $(seq '"$held"'); do exec {fd}<>/dev/tcp/127.0.0.1/9000 || exit; done
  # Answered once every connection before it was accepted, as they queue in order.
  code=$(curl -s -m 5 -o /dev/null -w "%{http_code}" http://localhost:9000/)
  echo "$code $(cat '"$usage_file"')"' 2>&1 || true) || true
[ "$allowed" = 524288 ] && cut= || cut=", the unit's 524288 cut to this machine's hard limit"
if [ "$limits" = "$allowed/$allowed" ] && [ "$answer" = 204 ]; then
  pass "descriptor limit $allowed$cut: $held idle connections held, and a request behind them answered 204"
else fail "descriptor limit $allowed$cut and $held idle connections held" "limits $limits, fresh request: '$answer'"; fi
# The bound leaves room for the unit's whole descriptor limit of idle connections.
if [ -z "$limit_file" ]; then
  skip "the memory bound holds the descriptor limit's idle connections" "no memory controller for the unit's cgroup"
else
  each=$(( (${usage_held:-0} - ${usage_before:-0}) / held ))
  unit_limit=$(prop LimitNOFILE)
  projected=$(( ${usage_before:-0} + each * unit_limit ))
  if [ "$each" -gt 0 ] && [ "$projected" -lt "$memory_max" ]; then
    pass "the memory bound holds the descriptor limit's idle connections: $each bytes each counted, $unit_limit of them $((projected >> 20)) MiB of $((memory_max >> 20)) MiB"
  else fail "the memory bound holds the descriptor limit's idle connections" \
    "$held held took ${usage_before:-?} -> ${usage_held:-?} bytes, $each each: $unit_limit of them $((projected >> 20)) MiB, MemoryMax $memory_max"; fi
fi

# Out of descriptors (the unit's limit lowered to 64 by a drop-in, then 80 peers at once): the HTTP
# layer's accept-error lines, at priority info like every line of the service's own, are what the
# selection by text that the README and the man page give finds; accepting resumes by itself.
selection='level=(fatal|error|warning)|http: Accept error'
selected() { in_container journalctl -q -u heartbeatd -o cat --no-pager --since="$since" "$@"; }
in_container sh -c "mkdir -p $dropin && printf '[Service]\\nLimitNOFILE=64\\n' >$dropin/nofile.conf"
in_container systemctl daemon-reload
in_container systemctl restart heartbeatd
mark_log
in_container bash -c 'for _ in $(seq 80); do exec {fd}<>/dev/tcp/127.0.0.1/9000 || exit; done; sleep 0.5' 2>/dev/null || true
accept_line='^[0-9/]{10} [0-9:]{8} http: Accept error: accept tcp 127.0.0.1:9000: accept4: too many open files; retrying in 5ms$'
code=$(status_code)
if within 5 eval 'selected -g "$selection" | grep -qE "$accept_line"' &&
   ! selected -p warning | grep -q 'http: Accept error' && [ "$code" = 204 ]; then
  pass "out of descriptors: the accept-error lines are at priority info, found by journalctl -g '$selection'"
else fail "out of descriptors: the accept-error lines found by the documented selection" \
  "selected: $(selected -g "$selection" | head -2 | tr '\n' ' '), at warning: $(selected -p warning | head -2 | tr '\n' ' '), then a request got '$code'"; fi

# Too few descriptors for the event loops (LimitNOFILE=6: the listener and the end of accepting
# leave one free, and a loop takes it): the service ends with the error line without having
# reported ready, so the start itself fails rather than succeeding for a service that never served.
in_container sh -c "printf '[Service]\\nLimitNOFILE=6\\n' >$dropin/nofile.conf"
in_container systemctl daemon-reload
in_container systemctl reset-failed heartbeatd
mark_log
if in_container systemctl restart heartbeatd 2>/dev/null; then start=succeeded; else start=failed; fi
loops_failed='level=error msg="Failed to serve HTTP server: start event loop: fcntl: too many open files"'
if [ "$start" = failed ] && unit_log | grep -qF "$loops_failed" && unit_log | grep -q "Failed with result 'protocol'"; then
  pass "event loops that cannot be set up (LimitNOFILE=6): systemctl start fails, with the error line"
else fail "event loops that cannot be set up: systemctl start fails" "start $start, $(unit_log | tail -3 | tr '\n' ' ')"; fi
in_container rm -r "$dropin"
in_container systemctl daemon-reload
in_container systemctl reset-failed heartbeatd
in_container systemctl restart heartbeatd

# The memory bound reached: set on the unit, and enforced only where the container's cgroup has a
# memory controller (found above).
if [ "$memory_max" != 1073741824 ]; then
  fail "the unit's memory bound" "MemoryMax is '$memory_max'"
elif [ -z "$limit_file" ]; then
  mounts=$(in_container grep -E ' /sys/fs/cgroup(/memory|/unified)? ' /proc/self/mounts | awk '{ print $2, $3, $4 }' | tr '\n' ';')
  skip "the memory bound reached ends the service, which is restarted" \
    "MemoryMax=1G is set, but the container's cgroup cannot enforce it: no memory controller for the unit's cgroup ($mounts)"
else
  # A smaller bound for the test, then peers each holding a head just under the head limit.
  in_container systemctl set-property --runtime heartbeatd MemoryMax=64M MemorySwapMax=0
  mark_log
  restarts=$(prop NRestarts)
  pid=$(prop MainPID)
  host=$(host_pid "$pid")
  in_container timeout 50 bash -c '
    for i in $(seq 200); do
      exec {fd}<>/dev/tcp/127.0.0.1/9000 || break
      head -c 1000000 /dev/zero | tr "\0" a >&$fd 2>/dev/null || break
    done; sleep 1' >/dev/null 2>&1 || true
  ended=$(ending)
  # systemd names the OOM kill on cgroup v2; on v1 it sees a SIGKILL, and the kernel's log says whose.
  if unit_log | grep -q "Failed with result 'oom-kill'"; then oom=yes
  elif [ "$ended" = "killed 9" ] && [ -n "$host" ] &&
     dmesg 2>/dev/null | grep -q "Memory cgroup out of memory: Killed process $host (heartbeatd)"; then oom=yes
  else oom=no; fi
  if within 10 restarted_from "$restarts" "$pid" && [ "$oom" = yes ]; then
    pass "the memory bound reached (64M for the test) ends the service by the OOM killer, and it is restarted"
  else fail "the memory bound reached ends the service, which is restarted" "ended: $ended, OOM kill seen: $oom, NRestarts $(prop NRestarts), journal: $(unit_log | tail -3 | tr '\n' ' ')"; fi
  in_container systemctl set-property --runtime heartbeatd MemoryMax=1G
fi

# Serving ends for good (the listener destroyed from outside): status 0 after "Failed to serve
# HTTP server", and the unit restarts it.
fresh_start
restarts=$(prop NRestarts)
pid=$(prop MainPID)
watch_ending
in_container ss -K -t state listening 'sport = :9000' >/dev/null
status_code >/dev/null
ended_by
if [ "$ended" = "exited 0" ] && within 10 restarted_from "$restarts" "$pid" && [ "$(status_code)" = 204 ] &&
   unit_log | grep -q 'msg="Failed to serve HTTP server: accept tcp 127.0.0.1:9000: accept4: invalid argument"'; then
  pass "status 0 after \"Failed to serve HTTP server\" (listener destroyed by ss -K) is restarted"
else fail "status 0 after \"Failed to serve HTTP server\" is restarted" "ended: $ended, NRestarts $(prop NRestarts), $(unit_log | tail -3)"; fi

# A broken log stream: the journal's end of the service's stream closed (journald stopped drops
# the streams it and its descriptor store hold), then the journal started afresh. The next line's
# write ends the process by SIGPIPE; the restart gets a new stream.
fresh_start
restarts=$(prop NRestarts)
pid=$(prop MainPID)
watch_ending
in_container systemctl stop systemd-journald.service 2>/dev/null
in_container systemctl start systemd-journald.service
status_code >/dev/null
ended_by
if [ "$ended" = "killed 13" ] && within 10 restarted_from "$restarts" "$pid" &&
   [ "$(status_code)" = 204 ] && within 5 eval 'unit_log | tail -1 | grep -q "Received a heartbeat query"'; then
  pass "a broken log stream ends it by SIGPIPE, and it is restarted with a fresh stream"
else fail "a broken log stream ends it by SIGPIPE and it is restarted" "ended: $ended, NRestarts $(prop NRestarts), $(unit_log | tail -3)"; fi

# Crashes: restarted 2 s after each, until the sixth within a minute leaves the unit failed.
fresh_start
crashes=0
delays=()
for signal in SEGV ABRT SEGV ABRT SEGV ABRT; do
  restarts=$(prop NRestarts)
  pid=$(prop MainPID)
  before=$(uptime_us)
  # A crash of the service itself: the signal goes to its main process alone.
  in_container systemctl kill --kill-who=main -s "$signal" heartbeatd
  crashes=$((crashes + 1))
  within 10 eval 'restarted_from "$restarts" "$pid" || is_state failed' || true
  is_state failed && break
  delays+=("$(( ($(prop ExecMainStartTimestampMonotonic) - before) / 1000 ))ms")
done
# RestartSec=2s: not sooner, and not much later either.
slow=$(printf '%s\n' "${delays[@]}" | awk '{ if ($1 + 0 < 2000 || $1 + 0 > 3500) print }')
if [ ${#delays[@]} -ge 1 ] && [ -z "$slow" ]; then
  pass "SIGSEGV and SIGABRT are restarted after 2 s (${delays[*]} after the signal)"
else fail "SIGSEGV and SIGABRT are restarted after 2 s" "delays: ${delays[*]}"; fi
if [ "$crashes" = 6 ] && [ ${#delays[@]} = 5 ] && is_state failed &&
   unit_log | grep -q 'Start request repeated too quickly'; then
  pass "six crashes in a minute leave the unit failed (start request repeated too quickly)"
else fail "six crashes in a minute leave the unit failed" "after $crashes crashes: $(prop ActiveState), $(prop Result)"; fi

# The port already taken: the start fails, the fatal line is logged, and there is no restart.
in_container systemctl reset-failed heartbeatd
in_container systemctl stop heartbeatd
mark_log
in_container systemd-run --quiet --unit=port-holder --property=Type=notify /usr/bin/heartbeatd
if in_container systemctl start heartbeatd 2>/dev/null; then start=succeeded; else start=failed; fi
sleep 3
fatal='level=fatal msg="Failed to create HTTP server: failed to setup listener on addr \"localhost:9000\": listen tcp 127.0.0.1:9000: bind: address already in use"'
if [ "$start" = failed ] && is_state failed && [ "$(prop NRestarts)" = 0 ] && [ "$(prop ExecMainStatus)" = 1 ] &&
   unit_log | grep -qF "$fatal"; then
  pass "the port taken: systemctl start fails, the unit is failed with the fatal line, NRestarts 0"
else fail "the port taken: the start fails, no restart" "start $start, $(prop ActiveState), NRestarts $(prop NRestarts), $(unit_log | tail -2)"; fi
# What the README and the man page say an operator finds: the fatal line by its text, not by its
# priority; systemd's own "Failed with result" at warning and "Failed to start" at err.
if within 5 eval 'selected -g "$selection" | grep -qF "$fatal"' && ! selected -p warning | grep -qF "$fatal" &&
   selected -p warning | grep -q "Failed with result 'exit-code'" && selected -p err | grep -q '^Failed to start' &&
   ! selected -p err | grep -q 'Failed with result'; then
  pass "the fatal line is at priority info and found by journalctl -g; -p warning and -p err show systemd's lines"
else fail "the fatal line found as the docs say" \
  "selected: $(selected -g "$selection" | tr '\n' ' '); -p warning: $(selected -p warning | tr '\n' ' '); -p err: $(selected -p err | tr '\n' ' ')"; fi
in_container systemctl stop port-holder

# A hosts file without localhost, and a name server on another address of this machine that answers
# for it: getent finds 127.0.0.1 through that server, but the unit lets the service reach loopback
# addresses only, so its lookup fails: the fatal line, status 1, no restart.
in_container cp /etc/hosts /etc/resolv.conf /root/
in_container sed -i '/localhost/d' /etc/hosts
echo "nameserver $other" | in_container tee /etc/resolv.conf >/dev/null
timeout 60 nsenter -t "$pid1" -n python3 "$here/name_server.py" "$other" 10 &
server=$!
within 5 eval 'in_container getent ahosts localhost >/dev/null' || true
found=$(in_container getent ahosts localhost | awk 'NR == 1 { print $1 }')
in_container systemctl reset-failed heartbeatd
mark_log
if in_container systemctl start heartbeatd 2>/dev/null; then start=succeeded; else start=failed; fi
sleep 3
lookup='level=fatal msg="Failed to create HTTP server: failed to setup listener on addr \"localhost:9000\": listen tcp: lookup localhost: temporary failure in name resolution"'
if [ "$found" = 127.0.0.1 ] && [ "$start" = failed ] && is_state failed && [ "$(prop NRestarts)" = 0 ] &&
   [ "$(prop ExecMainStatus)" = 1 ] && unit_log | grep -qF "$lookup"; then
  pass "localhost only in a name server on $other: getent finds it, the service's lookup is refused (status 1, no restart)"
else fail "localhost only in a name server not on loopback" \
  "getent: '$found', start $start, $(prop ActiveState), NRestarts $(prop NRestarts), $(unit_log | grep level= | tail -1)"; fi
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
in_container cp /root/hosts /root/resolv.conf /etc/
in_container rm /root/hosts /root/resolv.conf

# A stop is a stop: SIGTERM ends it at once, and it stays stopped.
fresh_start
in_container systemctl stop heartbeatd
sleep 3
if is_state inactive && [ "$(prop Result)" = success ] && [ "$(prop ExecMainStatus)" = 15 ] && [ "$(status_code)" = 000 ]; then
  pass "systemctl stop ends it by SIGTERM at once, and it is not restarted"
else fail "systemctl stop stops it for good" "$(prop ActiveState), $(prop Result), status $(prop ExecMainStatus)"; fi

# An upgrade over the running service (the package installed again while 16 peers query it, each
# query on a connection of its own): dpkg restarts the service into the new files and leaves it
# enabled and serving; the queries the restart cut short are refused or lost, but every one
# answered has its line (one more may have been logged whose reply the restart dropped).
fresh_start
pid=$(prop MainPID)
cp "$deb" "$root/root/heartbeatd.deb"
requests=4000
upgraded=$(in_container bash -c 'curl -s -Z --parallel-max 16 -H "Connection: close" -o /dev/null -w "%{http_code}\n" \
    "http://localhost:9000/?[1-'"$requests"']" >/tmp/codes 2>/dev/null &
  sleep 0.5; dpkg -i /root/heartbeatd.deb >/dev/null 2>&1; echo "dpkg $?"; wait')
rm -f "$root/root/heartbeatd.deb"
answered=$(in_container grep -cx 204 /tmp/codes || true)
unit_lines() { in_container journalctl -q _SYSTEMD_UNIT=heartbeatd.service -o cat --no-pager --since="$since" | grep -cx "$line" || true; }
within 10 eval '[ "$(unit_lines)" -ge "$answered" ]' || true
logged=$(unit_lines)
if [ "$upgraded" = "dpkg 0" ] && is_state active && [ "$(prop MainPID)" != "$pid" ] &&
   [ "$(in_container systemctl is-enabled heartbeatd)" = enabled ] && [ "$(status_code)" = 204 ] &&
   [ "$answered" -gt 0 ] && [ "$logged" -ge "$answered" ] && [ "$logged" -le $((answered + 16)) ]; then
  pass "an upgrade under load restarts the service into the new files: $answered of $requests answered, $logged lines"
else fail "an upgrade under load restarts the service, every answered query logged" \
  "$upgraded, $(prop ActiveState), PID $pid -> $(prop MainPID), $answered answered, $logged lines"; fi

# Removed while failed (its port taken by another program): it is not left listed as failed, the
# system degraded, with no package behind it. Installed again, it comes back enabled and serving.
in_container systemctl stop heartbeatd
in_container systemd-run --quiet --unit=port-holder systemd-socket-activate -l 127.0.0.1:9000 /bin/cat
within 5 eval 'in_container ss -Hltn "sport = :9000" | grep -q LISTEN' || true
in_container systemctl start heartbeatd 2>/dev/null || true
before=$(prop ActiveState)
in_container dpkg -r heartbeatd >/dev/null 2>&1 || true
after=$(prop ActiveState)
listed=$(in_container systemctl list-units --failed --plain --no-legend heartbeatd.service)
in_container systemctl stop port-holder
cp "$deb" "$root/root/heartbeatd.deb"
in_container dpkg -i /root/heartbeatd.deb >/dev/null 2>&1 || true
rm -f "$root/root/heartbeatd.deb"
again=$(in_container systemctl is-enabled heartbeatd 2>&1)/$(prop ActiveState)
if [ "$before/$after" = failed/inactive ] && [ -z "$listed" ] && [ "$again" = enabled/active ] && [ "$(status_code)" = 204 ]; then
  pass "dpkg -r of a failed unit leaves it inactive, not listed failed; installed again it is enabled and serving"
else fail "dpkg -r of a failed unit, then installed again" \
  "before $before, after $after, listed failed: '$listed', installed again: $again"; fi

# Removal stops it and takes its files; purging leaves nothing behind.
fresh_start
in_container dpkg -r heartbeatd >/dev/null 2>&1 || true
running=$(in_container sh -c 'grep -lx heartbeatd /proc/[0-9]*/comm' 2>/dev/null || true)
left=$(in_container sh -c 'ls /usr/bin/heartbeatd /lib/systemd/system/heartbeatd.service /usr/share/man/man8/heartbeatd.8.gz 2>/dev/null' || true)
if [ -z "$running" ] && [ -z "$left" ] && [ "$(status_code)" = 000 ]; then
  pass "dpkg -r stops the service and removes its files"
else fail "dpkg -r stops the service and removes its files" "running: '$running', left: '$left'"; fi
in_container dpkg -P heartbeatd >/dev/null 2>&1 || true
# The journal's entries stay, and so do man's own formatted copies of the page (made when the unit
# was verified), which man-db prunes itself.
traces=$(in_container sh -c 'find / -xdev -name "*heartbeatd*" ! -path "/var/log/journal/*" ! -path "/var/cache/man/*" ! -path /tmp/heartbeatd.deb 2>/dev/null' || true)
if [ -z "$traces" ] && ! in_container dpkg -s heartbeatd >/dev/null 2>&1; then
  pass "dpkg -P leaves nothing"
else fail "dpkg -P leaves nothing" "$(echo $traces)"; fi

summary
[ "$failed" -eq 0 ]
