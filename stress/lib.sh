# The stress suite's helpers: the service in a namespace of its own, figures of a process, the log
# check and the verdict rows. Sourced by run.sh after it sets ROOT, TOOLS and RUN.
BENCH_DIR="$ROOT/bench/load"
source "$BENCH_DIR/netns.sh"
source "$BENCH_DIR/cores.sh"
source "$BENCH_DIR/servers.sh"
source "$BENCH_DIR/logs.sh"
source "$ROOT/scripts/probe_given_back.sh"

NS_LIFETIME=3600
SVC_UNDER=()
: "${SERVER_CORES:=$(defaultServerCores)}"
: "${CLIENT_CORES:=$(defaultClientCores)}"
SERVER_WORKERS=$(coreCount "$SERVER_CORES")
ulimit -n "$(ulimit -Hn)"
MAX_FD=$(ulimit -n)
NGINX_CONNECTIONS=$MAX_FD
HEARTBEAT_LINE=$(logLinePattern heartbeatd)
ACCEPT_LINE='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: accept tcp 127\.0\.0\.1:9000: accept4: too many open files; retrying in ([0-9]+ms|1s)$'

# begin NAME: a directory and a namespace of the scenario's own; WORK is where servers.sh writes.
begin() {
  SCENARIO=$1
  SVC_PID=
  WORK="$RUN/$1"
  mkdir -p "$WORK"
  echo "stress: $1" >&2
  echo "# $1" >>"$RUN/commands.txt"
  nsNew HOLDER
  # Every client connects from 127.0.0.1: the namespace's whole port range, and TIME_WAIT ports reused.
  "${NSENTER[@]}" sh -c 'echo 1024 65535 >/proc/sys/net/ipv4/ip_local_port_range; echo 1 >/proc/sys/net/ipv4/tcp_tw_reuse' ||
    echo "stress: the namespace's port range stays as it is" >&2
}

# serviceStart [BINARY] [STDERR]: starts the service in the scenario's namespace with its standard
# error on STDERR (the scenario's service.log by default), under the command SVC_UNDER (an array,
# such as a memory checker) when set; SVC_PID, SVC_LOG and SVC_FDS (its descriptors right after
# start) are set.
serviceStart() {
  local binary=${1:-$HEARTBEATD}
  SVC_LOG=${2:-$WORK/service.log}
  local -a under=("${SVC_UNDER[@]}")
  echo "taskset -c $SERVER_CORES ${under[*]:+${under[*]//"$RUN"\//} }${binary#"$ROOT"/} 2>${SVC_LOG#"$RUN"/}" >>"$RUN/commands.txt"
  nsEnterFor "$HOLDER"
  "${NSENTER[@]}" taskset -c "$SERVER_CORES" "${under[@]}" "$binary" 2>"$SVC_LOG" &
  SVC_PID=$!
  serverAwaitReady heartbeatd "$SVC_PID" || return 1
  # Counted once the service has closed the connection that found it listening (10 s at most, for
  # memcheck's pace), so that a descriptor it keeps from that connection fails the start instead of
  # passing as one it holds at rest.
  awaitProbeGivenBack "$SVC_PID" 500 "${NSENTER[@]}" || {
    echo "stress: the service did not give back the connection that found it listening" >&2
    return 1
  }
  SVC_FDS=$(fdCount "$SVC_PID")
}

# client TOOL ARGS...: runs one of the suite's clients in the namespace on the client cores; its
# command goes to the list unless SUITE_UNLOGGED is set (a command repeated cycle after cycle).
client() {
  [ -n "${SUITE_UNLOGGED:-}" ] || echo "taskset -c $CLIENT_CORES $1 ${*:2}" >>"$RUN/commands.txt"
  "${NSENTER[@]}" taskset -c "$CLIENT_CORES" "$TOOLS/$1" "${@:2}"
}

fdCount() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
alive() { [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
cpuSeconds() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"; }
# The value of KEY in a line of key=value words.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# verdict KIND CHECK MEASURED OK: one row of the table; KIND is must or goal.
verdict() {
  local kind=$1 check=$2 measured=$3 ok=$4 word
  if [ "$ok" = 1 ]; then word=PASS; elif [ "$kind" = must ]; then word=FAIL; else word=MISS; fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$SCENARIO" "$kind" "$check" "$measured" "$word" >>"$RUN/rows.tsv"
  echo "stress:   $word ($kind) $check: $measured" >&2
}
ok() { if "$@"; then echo 1; else echo 0; fi; }

# Descriptors back to the figure after start within 1 s.
fdsGivenBack() {
  local n
  for _ in $(seq 20); do
    n=$(fdCount "$SVC_PID")
    [ "$n" -le "$SVC_FDS" ] && break
    sleep 0.05
  done
  verdict must "every descriptor given back within 1 s" "$n open, $SVC_FDS after start" "$(ok [ "$n" -le "$SVC_FDS" ])"
}

# logCounts [OTHER]: "LINES FOREIGN TORN REPORTS" of the service's log: heartbeat lines, lines
# of any other form but OTHER (a pattern), 1 when it does not end with a whole line, and the
# sanitizer reports in it (which count as foreign lines too).
logCounts() {
  local -a known=(-e "$HEARTBEAT_LINE")
  local lines foreign torn=0 reports
  [ -z "${1:-}" ] || known+=(-e "$1")
  lines=$(LC_ALL=C grep -Ec "$HEARTBEAT_LINE" "$SVC_LOG" || true)
  # An empty line is a foreign one too.
  foreign=$(LC_ALL=C grep -Evc "${known[@]}" "$SVC_LOG" || true)
  [ ! -s "$SVC_LOG" ] || [ "$(tail -c 1 "$SVC_LOG" | od -An -c | tr -d ' ')" = '\n' ] || torn=1
  reports=$(LC_ALL=C grep -Ec 'ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$SVC_LOG" || true)
  echo "$lines $foreign $torn $reports"
}

# logVerdicts LOW HIGH LINES FOREIGN TORN REPORTS: the log verdicts of logChecked on counts.
logVerdicts() {
  local low=$1 high=$2 lines=$3 foreign=$4 torn=$5 reports=$6 range=$1
  [ "$low" = "$high" ] || range="$low..$high"
  verdict must "one well-formed line per answered request ($range)" "$lines lines" "$(ok [ "$lines" -ge "$low" -a "$lines" -le "$high" ])"
  verdict must "no malformed, torn or foreign line" "$foreign malformed, $torn torn" "$(ok [ "$foreign" -eq 0 -a "$torn" -eq 0 ])"
  if [ -n "${SANITIZER:-}" ]; then
    verdict must "no $SANITIZER report" "$reports reports" "$(ok [ "$reports" -eq 0 ])"
  fi
}

# logChecked LOW HIGH [OTHER]: the log holds between LOW and HIGH heartbeat lines (one per answered
# request; LOW = HIGH when every answer was seen), no line of any other form but OTHER (a pattern),
# and ends with a whole line. Sanitizer reports count as foreign lines.
logChecked() {
  local -a counts
  read -r -a counts <<<"$(logCounts "${3:-}")"
  logVerdicts "$1" "$2" "${counts[@]}"
}

# The end of a scenario run in a subshell of its own, as its EXIT trap: one that stopped short (a
# client that could not run, the service gone so that a client could not connect) gets a failed
# row saying so and one for the service, whose state is what a reader wants first; whatever it
# left running in its namespaces is killed, so the next scenario starts clean.
scenarioEnded() {
  local status=$?
  set +e  # the scenario has ended: what is left must run whatever fails
  if [ "$status" -ne 0 ]; then
    verdict must "the scenario ran to its end" "stopped with status $status (its output above)" 0
    if [ -n "${SVC_PID:-}" ]; then
      local state=alive
      if ! alive "$SVC_PID"; then
        local code=0
        wait "$SVC_PID" 2>/dev/null || code=$?
        state="gone, status $code$( ((code > 128)) && echo " (SIG$(kill -l $((code - 128))))")"
      fi
      verdict must "alive, no crash" "$state" "$(ok [ "$state" = alive ])"
    fi
  fi
  nsCleanup
}

# finish [STILL_SERVING=1]: the service is alive, then stopped; the namespace goes with it.
finish() {
  verdict must "alive, no crash" "$(alive "$SVC_PID" && echo alive || echo "gone")" "$(ok alive "$SVC_PID")"
  serverStop "$SVC_PID"
  nsCleanup
}
