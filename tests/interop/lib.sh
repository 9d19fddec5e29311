# Shared by the interop tests, which run heartbeatd behind or before real programs (proxies,
# clients) in a private network namespace. Sourced by each *_test.sh; HEARTBEATD names the binary.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/probe_given_back.sh"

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

# Starts heartbeatd on localhost:9000 with its standard error in $WORK/heartbeatd.log, and returns
# once it holds what it holds at rest.
startService() {
  "$HEARTBEATD" 2>"$WORK/heartbeatd.log" &
  SERVICE_PID=$!
  started "$SERVICE_PID"
  waitForPort 9000
  # What the service holds at rest is counted once it has closed that probe (5 s at most).
  awaitProbeGivenBack "$SERVICE_PID" 250 ||
    fail "the service did not give back the connection that found it listening"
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

# Sends the printf format `request` to 127.0.0.1:`port` and prints the statuses of the replies in
# order, then "+" and how many lines the service logged meanwhile (each line is written before its
# reply, and every reply has been read): "204 301 +1".
exchangeOutcome() {
  local port=$1 request=$2 before statuses
  before=$(serviceLines)
  # shellcheck disable=SC2059 # the request is a format of its escapes
  statuses=$(printf "$request" | rawExchange "$port" | tr -d '\r' | awk '/^HTTP\// { printf "%s ", $2 }')
  echo "$statuses+$(($(serviceLines) - before))"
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

# 300 clients, 20 at a time, through a proxy at `base` (a URL without a path), each request with a
# reply of its own: a 204, a redirect naming the request's own path, or the service's 400 for a
# control byte in a value (which closes that connection). A reply shifted to another client shows
# as a wrong status or Location. The 100 204s are logged, and nothing else.
expectOwnReplies() {
  local base=$1 lines i
  lines=$(serviceLines)
  : >"$WORK/expected"
  for i in $(seq 300); do
    [ "$i" -eq 1 ] || echo next
    case $((i % 3)) in
      0) printf 'url = "%s/p%d"\nwrite-out = "%d %%{http_code} %%{redirect_url}\\n"\n' "$base" "$i" "$i"
         echo "$i 204 " >>"$WORK/expected" ;;
      1) printf 'url = "%s//r%d"\nwrite-out = "%d %%{http_code} %%{redirect_url}\\n"\n' "$base" "$i" "$i"
         echo "$i 301 $base/r$i" >>"$WORK/expected" ;;
      2) printf 'url = "%s/x%d"\nheader = "X-Bad: a\001b"\nwrite-out = "%d %%{http_code}\\n"\n' \
           "$base" "$i" "$i"
         echo "$i 400" >>"$WORK/expected" ;;
    esac
    echo "output = /dev/null"
  done >"$WORK/mixed.curl"
  curl -sS --no-progress-meter -m 20 --parallel --parallel-max 20 -K "$WORK/mixed.curl" |
    sort >"$WORK/got"
  sort -o "$WORK/expected" "$WORK/expected"
  diff "$WORK/expected" "$WORK/got" >&2 || fail "parallel clients through $base got replies not their own"
  expectQueryLines $((lines + 100))
}

# A brief bounded load through a proxy at `base`: 1000 GETs, 20 at a time, each to get its 204
# and one line.
expectLoadServed() {
  local base=$1 lines i got
  lines=$(serviceLines)
  for i in $(seq 1000); do
    [ "$i" -eq 1 ] || echo next
    printf 'url = "%s/load%d"\noutput = /dev/null\nwrite-out = "%%{http_code}\\n"\n' "$base" "$i"
  done >"$WORK/load.curl"
  got=$(curl -sS --no-progress-meter -m 30 --parallel --parallel-max 20 -K "$WORK/load.curl" |
    sort | uniq -c | tr -s ' ')
  [ "$got" = " 1000 204" ] || fail "1000 requests through $base under load: $got"
  expectQueryLines $((lines + 1000))
}
