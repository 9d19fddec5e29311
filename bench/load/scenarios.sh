# The load scenarios and one wrk run of a scenario against a server. Sourced by run.sh.

ALL_SCENARIOS=(keepalive-64 close-64 conns-1000 conns-10000 pipeline-16 storm-1000)
# SCENARIOS (environment) picks some of them, in its order; all by default. A storm of any size
# may be named (storm-10000).
read -r -a SCENARIOS <<<"${SCENARIOS:-${ALL_SCENARIOS[*]}}"
for name in "${SCENARIOS[@]}"; do
  [[ " ${ALL_SCENARIOS[*]} " == *" $name "* || $name =~ ^storm-[0-9]+$ ]] ||
    { echo "bench: unknown scenario '$name' (${ALL_SCENARIOS[*]}, storm-COUNT)" >&2; exit 2; }
done

scenarioConnections() {
  case "$1" in
    conns-1000) echo 1000 ;;
    conns-10000) echo 10000 ;;
    storm-*) echo "${1#storm-}" ;;
    *) echo 64 ;;
  esac
}

scenarioDepth() {
  case "$1" in
    pipeline-16) echo 16 ;;
    *) echo 1 ;;
  esac
}

# The wrk command of a scenario, one word per line; it runs inside the server's namespace.
scenarioWrkCommand() {
  local name=$1 conns threads=$CLIENT_THREADS
  conns=$(scenarioConnections "$name")
  [ "$threads" -le "$conns" ] || threads=$conns
  printf '%s\n' taskset -c "$CLIENT_CORES" wrk -t "$threads" -c "$conns" -d "$DURATION" --latency
  case "$name" in
    close-*) printf '%s\n' -H 'Connection: close' http://127.0.0.1:9000/ ;;
    pipeline-*) printf '%s\n' -s "$BENCH_DIR/pipeline.lua" http://127.0.0.1:9000/ -- "$(scenarioDepth "$name")" ;;
    *) echo http://127.0.0.1:9000/ ;;
  esac
}

# Prints the words as one shell command line, quoting only those that need it.
shellWords() {
  local word line=""
  for word in "$@"; do
    [[ $word =~ ^[A-Za-z0-9_./:,=+-]+$ ]] || word="'$word'"
    line="$line $word"
  done
  echo "${line# }"
}

# runScenario NAME SERVER HOLDER ROUND: one wrk run; appends a row to $WORK/runs.tsv:
# server scenario round requests rps p50_us p99_us errors non2xx loglines malformed inflight
runScenario() {
  local name=$1 server=$2 holder=$3 round=$4
  local log out inflight
  log=$(serverLog "$server")
  out="$WORK/wrk-$server-$name-$round.txt"
  inflight=$(($(scenarioConnections "$name") * $(scenarioDepth "$name")))
  local -a cmd
  mapfile -t cmd < <(scenarioWrkCommand "$name")
  if [ "$round" -eq 1 ] && [ "$server" = "${SERVER_LIST[0]}" ]; then
    shellWords "${cmd[@]/#"$ROOT"\//}" >>"$WORK/commands.txt"
  fi
  : >"$log"
  nsEnterFor "$holder"
  "${NSENTER[@]}" "${cmd[@]}" >"$out" 2>&1 || { echo "bench: wrk failed:" >&2; cat "$out" >&2; }
  sleep "$SETTLE"
  local row
  row="$server $name $round $(awk -f "$BENCH_DIR/wrk_parse.awk" "$out") $(logCount "$server" "$log") $inflight"
  echo "$row" >>"$WORK/runs.tsv"
  awk '{ printf "bench: round %s %-12s %-10s %8s req/s  p99 %6s us  log lines %s\n", $3, $2, $1, $5, $7, $10 }' \
    <<<"$row" >&2
}
