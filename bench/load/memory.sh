# Memory of a freshly started server: RSS right after start, then with idle keep-alive
# connections held in steps. Sourced by run.sh.

# measureMemory SERVER HOLDER: appends "server held rss_kib" rows to $WORK/memory.tsv, the first
# with 0 held (right after start, before any request).
measureMemory() {
  local server=$1 holder=$2
  serverStart "$server" "$holder"
  local pid=$SERVER_PID
  sleep "$SETTLE"
  echo "$server 0 $(serverRssKib "$pid")" >>"$WORK/memory.tsv"
  echo "$server $(serverThreads "$pid")" >>"$WORK/threads.txt"
  nsEnterFor "$holder"
  # A simple command as coproc runs in the forked child itself: COPROC_PID is the holder's PID.
  coproc "${NSENTER[@]}" taskset -c "$CLIENT_CORES" "$HOLD_CONNECTIONS" 9000 $HOLD_STEPS
  local holderPid=$COPROC_PID fromHolder=${COPROC[0]} toHolder=${COPROC[1]} line held
  for _ in $HOLD_STEPS; do
    if ! read -r -t 120 line <&"$fromHolder"; then
      echo "bench: the connection holder stopped before its step" >&2
      break
    fi
    held=${line#held }
    sleep "$SETTLE"
    echo "$server $held $(serverRssKib "$pid")" >>"$WORK/memory.tsv"
    echo "bench: $server holds $held idle connections: $(serverRssKib "$pid") KiB" >&2
    echo next >&"$toHolder"
  done
  exec {toHolder}>&-
  for _ in $(seq 100); do
    kill -0 "$holderPid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$holderPid" 2>/dev/null || true
  wait "$holderPid" 2>/dev/null || true
  serverStop "$pid"
}
