#!/usr/bin/env bash
# Measures heartbeatd against nginx doing the same job, side by side in one run, and writes the
# table, the commands and a chart to bench/results/. Parameters (environment) in bench/README.md.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
source "$BENCH_DIR/settings.sh"
source "$BENCH_DIR/memory.sh"
source "$BENCH_DIR/logs.sh"

recordCommands() {
  local s
  {
    echo "# every server runs in a namespace of its own (unshare -n; -r too when not root; ip link set lo up);"
    echo "# its wrk and the connection holder run inside the same namespace (nsenter -t HOLDER -n)"
    for s in "${SERVER_LIST[@]}"; do serverCommand "$s"; done
    echo "taskset -c $CLIENT_CORES hold_connections 9000 $HOLD_STEPS   (bench/load/hold_connections.cpp)"
    if hasServer heartbeatd && command -v strace >/dev/null; then
      echo "strace -f -qq -e trace=write,writev -o strace.txt $(serverCommand heartbeatd)"
      echo "taskset -c $CLIENT_CORES wrk -t 1 -c 4 -d 1s http://127.0.0.1:9000/"
    fi
  } >"$WORK/commands.txt"
}

# The order the servers run in within a round: the other ceilings, the second server, the first,
# then the locked ceiling, so that the first server's runs lie right beside those it is held
# against. The host's pace drifts by a tenth and more within minutes, and a ratio of two runs made
# next to each other is far less swayed by it than one of runs made minutes apart.
runOrder() {
  local s locked="" rest=()
  for s in "${SERVER_LIST[@]:2}"; do
    if [ "$s" = bare-epoll-lock ]; then locked=$s; else rest+=("$s"); fi
  done
  printf '%s\n' "${rest[@]}" "${SERVER_LIST[@]:1:1}" "${SERVER_LIST[0]}" ${locked:+"$locked"}
}

measureThroughput() {
  local s round name i j
  for s in "${SERVER_LIST[@]}"; do
    serverStart "$s" "${HOLDER_OF[$s]}"
    PID_OF[$s]=$SERVER_PID
  done
  # The order is reversed every other round, so no server always runs right after another.
  local -a forward order
  mapfile -t forward < <(runOrder)
  for ((round = 1; round <= ROUNDS; round++)); do
    order=("${forward[@]}")
    if ((round % 2 == 0)); then
      for ((i = ${#forward[@]} - 1, j = 0; i >= 0; i--, j++)); do order[j]=${forward[i]}; done
    fi
    for name in "${SCENARIOS[@]}"; do
      isStorm "$name" && continue
      for s in "${order[@]}"; do runScenario "$name" "$s" "${HOLDER_OF[$s]}" "$round"; done
    done
  done
  for s in "${SERVER_LIST[@]}"; do
    serverStop "${PID_OF[$s]}"
    unset "PID_OF[$s]"
  done
}

# The storms, each on a freshly started server: the two servers compared, taking turns going first.
measureStorms() {
  local round name s
  local -a order
  for ((round = 1; round <= ROUNDS; round++)); do
    order=("${SERVER_LIST[@]:0:2}")
    if ((round % 2 == 0)) && [ ${#order[@]} -eq 2 ]; then order=("${order[1]}" "${order[0]}"); fi
    for name in "${SCENARIOS[@]}"; do
      isStorm "$name" || continue
      for s in "${order[@]}"; do runStorm "$name" "$s" "${HOLDER_OF[$s]}" "$round"; done
    done
  done
}

report() {
  local strace=("" "")
  [ "${SERVER_LIST[0]}" = heartbeatd ] && [ -f "$WORK/strace.tsv" ] && read -r -a strace <"$WORK/strace.tsv"
  mkdir -p "$RESULTS"
  local table shown=() name
  for name in "${SCENARIOS[@]}"; do
    shown+=("$name")
    if isStorm "$name"; then shown+=("$name-warm"); fi
  done
  table=$(awk -v A="${SERVER_LIST[0]}" -v B="${SERVER_LIST[1]:-}" -v ceilings="${SERVER_LIST[*]:2}" -v scenarios="${shown[*]}" \
    -v straceLines="${strace[0]}" -v straceWrites="${strace[1]}" -v datadir="$RESULTS" \
    -f "$BENCH_DIR/report.awk" "$WORK/runs.tsv" "$WORK/memory.tsv" "$WORK/storm.tsv")
  local threads
  threads=$(awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }' "$WORK/threads.txt")
  local setting
  setting=$(printf -- '- %s\n' \
    "machine: $(nproc) CPUs, Linux $(uname -r), $(nginx -v 2>&1 | sed 's/.*: //'), wrk $(wrk -v 2>&1 | awk 'NR == 1 { print $2 }')" \
    "cores: servers on $SERVER_CORES ($SERVER_WORKERS nginx workers), wrk on $CLIENT_CORES ($CLIENT_THREADS threads)" \
    "runs: $DURATION each, $ROUNDS rounds interleaved, medians shown" \
    "threads right after start: $threads")
  if command -v gnuplot >/dev/null; then
    gnuplot -e "datadir='$RESULTS'; out='$RESULTS/chart.png'; servers=$((${#SERVER_LIST[@]} > 1 ? 2 : 1))" "$BENCH_DIR/chart.gp" || echo "bench: gnuplot failed" >&2
  fi
  {
    echo "# heartbeatd against nginx"
    echo
    echo "$setting"
    echo
    echo "$table"
    echo
    echo "![req/s by scenario and RSS by held connections](chart.png)"
    echo
    echo '## Commands'
    echo
    echo '```sh'
    cat "$WORK/commands.txt"
    echo '```'
    if [ -f "$WORK/nginx/nginx.conf" ]; then
      echo
      echo '## nginx.conf (generated; DIR is the run'"'"'s temp dir)'
      echo
      echo '```nginx'
      sed "s|$WORK/nginx|DIR|g" "$WORK/nginx/nginx.conf"
      echo '```'
    fi
    if [ -f "$RESULTS/micro.txt" ]; then
      echo
      echo '## Microbenchmarks (micro.txt)'
      echo
      echo '```'
      cat "$RESULTS/micro.txt"
      echo '```'
    fi
    echo
    echo '## Memory by idle connections held'
    echo
    awk '$2 == 0 { base[$1] = $3 }
      { printf "- %s, %s held: %s KiB%s\n", $1, $2, $3, ($2 > 0 ? sprintf(", %.0f B per connection", ($3 - base[$1]) * 1024 / $2) : " (right after start)") }' \
      "$WORK/memory.tsv"
    echo
    echo '## Every run (req/s, p99 us, wrk errors, log lines)'
    echo
    awk '{ printf "- round %s %s %s: %s requests, %s req/s, p99 %s us, errors %s, non-2xx %s, log lines %s (%s malformed)\n", $3, $2, $1, $4, $5, $7, $8, $9, $10, $11 }' "$WORK/runs.tsv"
    if [ -s "$WORK/storm.tsv" ]; then
      echo
      echo '## Every storm (slowest first answer, p99 of the first answers, us)'
      echo
      awk '{ printf "- round %s %s %s: slowest first answer %s us, p99 of first answers %s us\n", $3, $2, $1, $4, $5 }' "$WORK/storm.tsv"
    fi
  } >"$RESULTS/results.md"
  echo
  echo "$setting"
  echo
  echo "$table"
  echo
  echo "Commands:"
  cat "$WORK/commands.txt"
  echo
  echo "Written: $RESULTS/results.md $RESULTS/chart.png"
}

main() {
  checkPrerequisites
  compileTool hold_connections
  HOLD_CONNECTIONS="$WORK/hold_connections"
  [ -z "$(stormCounts)" ] || compileTool storm
  recordCommands
  local storms
  storms=$(stormCounts | wc -l)
  local runs=$((ROUNDS * (${#SCENARIOS[@]} - storms) * ${#SERVER_LIST[@]}))
  echo "bench: $runs runs of $DURATION and $((ROUNDS * storms)) storms; servers on cores $SERVER_CORES, clients on $CLIENT_CORES" >&2
  [ -z "$HOLD_SKIPPED" ] || echo "bench: held connections of$HOLD_SKIPPED exceed the descriptor limit $MAX_FD; skipped" >&2
  : >"$WORK/runs.tsv"
  : >"$WORK/storm.tsv"
  : >"$WORK/memory.tsv"
  : >"$WORK/threads.txt"
  local s holder
  for s in "${SERVER_LIST[@]}"; do
    nsNew holder
    HOLDER_OF[$s]=$holder
  done
  for s in "${SERVER_LIST[@]}"; do measureMemory "$s" "${HOLDER_OF[$s]}"; done
  measureThroughput
  measureStorms
  if hasServer heartbeatd && command -v strace >/dev/null; then
    straceWrites "${HOLDER_OF[heartbeatd]}" >"$WORK/strace.tsv"
  fi
  report
}

main "$@"
