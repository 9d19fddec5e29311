# The connection storm: COUNT new connections at once on a freshly started server, each sending a
# request at once, then asking in a closed loop for STORM_SECONDS. Sourced by run.sh.

isStorm() {
  [[ $1 =~ ^storm-[0-9]+$ ]]
}

# The connection counts of the storms in SCENARIOS, one per line.
stormCounts() {
  local name
  for name in "${SCENARIOS[@]}"; do
    if isStorm "$name"; then scenarioConnections "$name"; fi
  done
}

# runStorm NAME SERVER HOLDER ROUND: starts SERVER afresh, storms it (NAME), then once more on the
# warm process (NAME-warm), and stops it. Appends a row per storm to $WORK/runs.tsv (as
# runScenario does) and "server scenario round first_max_us first_p99_us" to $WORK/storm.tsv.
runStorm() {
  local name=$1 server=$2 holder=$3 round=$4
  serverStart "$server" "$holder"
  PID_OF[$server]=$SERVER_PID
  sleep "$SETTLE"
  stormOnce "$name" "$name" "$server" "$holder" "$round"
  stormOnce "$name" "$name-warm" "$server" "$holder" "$round"
  serverStop "${PID_OF[$server]}"
  unset "PID_OF[$server]"
}

stormOnce() {
  local name=$1 shownAs=$2 server=$3 holder=$4 round=$5 conns log out
  conns=$(scenarioConnections "$name")
  log=$(serverLog "$server")
  out="$WORK/storm-$server-$shownAs-$round.txt"
  local -a cmd=(taskset -c "$CLIENT_CORES" "$WORK/storm" 9000 "$conns" "$STORM_SECONDS" "$CLIENT_THREADS")
  if [ "$round" -eq 1 ] && [ "$server" = "${SERVER_LIST[0]}" ] && [ "$name" = "$shownAs" ]; then
    echo "$(shellWords "${cmd[@]/#"$WORK"\//}")   (bench/load/storm.cpp; on a fresh server, then again once warm)" >>"$WORK/commands.txt"
  fi
  : >"$log"
  nsEnterFor "$holder"
  "${NSENTER[@]}" "${cmd[@]}" >"$out" 2>&1 || echo "bench: storm counted failures: $(cat "$out")" >&2
  sleep "$SETTLE"
  local figures
  # requests rps p50_us p99_us errors non2xx, as wrk_parse.awk prints them; then the first answers.
  figures=$(awk -v count="$conns" -v seconds="$STORM_SECONDS" '
    { for (i = 1; i < NF; i++) v[$i] = $(i + 1) }
    END { printf "%d %.0f %d %d %d 0 %d %d\n", v["requests"], v["requests"] / seconds, v["p50_us"], v["p99_us"],
          v["errors"] + count - v["answered"], v["first_max_us"], v["first_p99_us"] }' "$out")
  local -a f
  read -r -a f <<<"$figures"
  local counted row
  counted=$(logCount "$server" "$log")
  row="$server $shownAs $round ${f[*]:0:6} $counted $conns"
  echo "$row" >>"$WORK/runs.tsv"
  echo "$server $shownAs $round ${f[6]} ${f[7]}" >>"$WORK/storm.tsv"
  awk -v first="${f[6]}" '{ printf "bench: round %s %-16s %-10s p99 %6s us  slowest first answer %s us  log lines %s\n", $3, $2, $1, $7, first, $10 }' \
    <<<"$row" >&2
}
