# Shared by the interop tests, which run heartbeatd behind or before real programs (proxies,
# clients) in a private network namespace. Sourced by each *_test.sh; HEARTBEATD names the binary.
set -euo pipefail

WORK=$(mktemp -d)
STARTED_PIDS=()
cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Exit status 77 tells ctest that the test was skipped.
skipUnless() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed" >&2; exit 77; }
}

# Records a background process started by the test, so that it ends with the test.
started() { STARTED_PIDS+=("$1"); }

waitForPort() {
  local port=$1 i
  for i in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on 127.0.0.1:$port"
}

# Starts heartbeatd on localhost:9000 with its standard error in $WORK/heartbeatd.log.
startService() {
  "$HEARTBEATD" 2>"$WORK/heartbeatd.log" &
  SERVICE_PID=$!
  started "$SERVICE_PID"
  waitForPort 9000
}

# The number of lines the service has logged so far.
serviceLines() { wc -l <"$WORK/heartbeatd.log"; }

# Waits up to 5 s for the service to have logged exactly `count` lines, then checks each is the
# plain line of a query from `host` (127.0.0.1 by default).
expectQueryLines() {
  local count=$1 host=${2:-127.0.0.1} i
  for i in $(seq 100); do
    [ "$(serviceLines)" -ge "$count" ] && break
    sleep 0.05
  done
  sleep 0.1  # a line beyond the count would show by now
  [ "$(serviceLines)" -eq "$count" ] || fail "$(serviceLines) log lines for $count queries"
  local pattern="^time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\" level=info msg=\"Received a heartbeat query from ${host//./\\.}\"$"
  local bad
  bad=$(grep -cEv "$pattern" "$WORK/heartbeatd.log" || true)
  [ "$bad" -eq 0 ] || fail "$bad log lines not of a query from $host: $(grep -Ev "$pattern" "$WORK/heartbeatd.log" | head -3)"
}

# Sends standard input to 127.0.0.1:`port` and prints what comes back until the peer closes
# (5 s at most).
rawExchange() {
  local port=$1
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  cat >&3
  timeout 5 cat <&3 || true
  exec 3<&-
}

# A request of the lines given, each ended by CR LF, and the empty line.
requestOf() { printf '%s\r\n' "$@" ""; }

# The connections to port 9000 that the kernel still knows of (open, closing or in TIME-WAIT),
# each counted once whichever side holds it: how many the peers of the service opened.
serviceConnections() {
  ss -Htan '( sport = :9000 or dport = :9000 )' | awk '$1 != "LISTEN" {
    mine = $4; peer = $5; sub(/.*:/, "", mine); sub(/.*:/, "", peer)
    seen[mine == 9000 ? peer : mine] = 1
  } END { print length(seen) }'
}

serviceDescriptors() { find "/proc/$SERVICE_PID/fd" -mindepth 1 | wc -l; }

# Waits up to 5 s for the service to hold exactly `count` descriptors.
expectServiceDescriptors() {
  local count=$1 i
  for i in $(seq 100); do
    [ "$(serviceDescriptors)" -eq "$count" ] && return 0
    sleep 0.05
  done
  fail "the service holds $(serviceDescriptors) descriptors, not $count"
}
