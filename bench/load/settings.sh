# Parameters with their defaults, derived values, the run's temp dir and its cleanup; the helpers.
# Sourced by run.sh and profile.sh after they set BENCH_DIR.
ROOT=$(cd "$BENCH_DIR/../.." && pwd)
source "$BENCH_DIR/netns.sh"
source "$BENCH_DIR/servers.sh"
source "$BENCH_DIR/scenarios.sh"
source "$BENCH_DIR/cores.sh"
source "$BENCH_DIR/storm.sh"

: "${SERVERS:=heartbeatd nginx bare-epoll bare-epoll-lock}"
: "${HEARTBEATD:=$ROOT/build/release/heartbeatd}"
: "${DURATION:=6s}"
: "${ROUNDS:=5}"
: "${HOLD_STEPS:=1000 2500 5000 10000 50000}"
: "${SETTLE:=0.5}"
: "${STORM_SECONDS:=4}"
: "${RESULTS:=$ROOT/bench/results}"
: "${SERVER_CORES:=$(defaultServerCores)}"
: "${CLIENT_CORES:=$(defaultClientCores)}"
SERVER_WORKERS=$(coreCount "$SERVER_CORES")
: "${CLIENT_THREADS:=$(coreCount "$CLIENT_CORES")}"
read -r -a SERVER_LIST <<<"$SERVERS"
NS_LIFETIME=7200 # the namespace holders end by themselves should cleanup never run

# The most connections one server holds: the largest scenario (10,000), storm or held step.
largestLoad() {
  local largest=10000 n
  for n in "$@"; do [ "$n" -le "$largest" ] || largest=$n; done
  echo "$largest"
}

# Each server and each client may hold every connection of the largest scenario or step. The hard
# limit is raised to fit the largest step where that is allowed (CAP_SYS_RESOURCE); steps beyond it
# are skipped.
# shellcheck disable=SC2086 # HOLD_STEPS is a list of numbers
wanted=$(($(largestLoad $HOLD_STEPS $(stormCounts)) + 1024))
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge "$wanted" ] || ulimit -Hn "$wanted" 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
MAX_FD=$(ulimit -n)
fitting="" HOLD_SKIPPED=""
for n in $HOLD_STEPS; do
  if [ $((n + 256)) -le "$MAX_FD" ]; then fitting="$fitting $n"; else HOLD_SKIPPED="$HOLD_SKIPPED $n"; fi
done
HOLD_STEPS=${fitting# }
# shellcheck disable=SC2086
largest=$(largestLoad $HOLD_STEPS $(stormCounts))
NGINX_CONNECTIONS=$((largest + 1024 < MAX_FD ? largest + 1024 : MAX_FD))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/heartbeat-bench.XXXXXX")
declare -A HOLDER_OF=() PID_OF=()
cleanup() {
  local s
  for s in "${!PID_OF[@]}"; do serverStop "${PID_OF[$s]}"; done
  nsCleanup
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Builds one of the bench's own programs, bench/load/NAME.cpp, to $WORK/NAME.
compileTool() {
  "${CXX:-g++}" -std=c++23 -O2 -Wall -Wextra -Wpedantic -Werror "$BENCH_DIR/$1.cpp" -o "$WORK/$1"
}

hasServer() {
  [[ " ${SERVER_LIST[*]} " == *" $1 "* ]]
}

checkPrerequisites() {
  local s
  for s in "${SERVER_LIST[@]}"; do
    case "$s" in
      heartbeatd) [ -x "$HEARTBEATD" ] || { echo "bench: no heartbeatd at $HEARTBEATD (make build first)" >&2; exit 1; } ;;
      bare-epoll | bare-epoll-lock) ;;
      nginx) command -v nginx >/dev/null || { echo "bench: nginx is not installed (scripts/setup-deps.sh bench)" >&2; exit 1; } ;;
      *) echo "bench: unknown server '$s' in SERVERS" >&2; exit 2 ;;
    esac
  done
  command -v wrk >/dev/null || { echo "bench: wrk is not installed (scripts/setup-deps.sh bench)" >&2; exit 1; }
}

