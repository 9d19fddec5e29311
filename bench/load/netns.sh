# Private network namespaces, each kept alive by a sleeping holder; commands enter one with nsenter.
# Sourced by run.sh. Every holder is killed by its PID in nsCleanup.

nsHolders=()

# nsNew VAR: makes a namespace with its loopback up and stores the holder's PID in VAR.
nsNew() {
  local -n holderPid=$1
  local flags=(-n)
  [ "$(id -u)" -eq 0 ] || flags=(-r -n)
  unshare "${flags[@]}" sleep "$NS_LIFETIME" &
  holderPid=$!
  nsHolders+=("$holderPid")
  local own
  own=$(readlink /proc/$$/ns/net)
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$holderPid/ns/net" 2>/dev/null)" != "$own" ] && break
    sleep 0.02
  done
  nsEnterFor "$holderPid"
  "${NSENTER[@]}" ip link set lo up
}

# nsEnterFor HOLDER: sets NSENTER to the command prefix that runs a program inside HOLDER's
# namespace. It execs the program, so `"${NSENTER[@]}" prog &` leaves the program's PID in $!.
nsEnterFor() {
  if [ "$(id -u)" -eq 0 ]; then
    NSENTER=(nsenter -t "$1" -n --)
  else
    NSENTER=(nsenter -t "$1" -U -n --preserve-credentials --)
  fi
}

# The PIDs of the processes inside HOLDER's namespace, the holder itself left out. All of them were
# started by this run, since nothing else can enter the namespace.
nsMembers() {
  local holder=$1 ns proc
  ns=$(readlink "/proc/$holder/ns/net") || return 0
  for proc in /proc/[0-9]*; do
    [ "${proc#/proc/}" != "$holder" ] && [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$ns" ] && echo "${proc#/proc/}"
  done
  return 0
}

# Kills whatever still runs inside the namespaces, then their holders.
nsCleanup() {
  local holder pid
  for holder in "${nsHolders[@]}"; do
    for pid in $(nsMembers "$holder"); do kill -KILL "$pid" 2>/dev/null || true; done
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  done
  nsHolders=()
}
