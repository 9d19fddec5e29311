#!/usr/bin/env bash
# Profiles each server under one load scenario with perf: where the time goes, side by side.
# Usage: bench/load/profile.sh [SCENARIO]   (default keepalive-64; parameters as for run.sh, plus
# PERF_ARGS, extra `perf record` options such as "--call-graph dwarf")
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
source "$BENCH_DIR/settings.sh"

scenario=${1:-keepalive-64}
[[ " ${ALL_SCENARIOS[*]} " == *" $scenario "* ]] || { echo "profile: unknown scenario '$scenario' (${ALL_SCENARIOS[*]})" >&2; exit 2; }
command -v perf >/dev/null || { echo "profile: perf is not installed (Debian linux-perf)" >&2; exit 1; }
checkPrerequisites
mkdir -p "$RESULTS"

profileServer() {
  local server=$1 holder pids report="$RESULTS/profile-$1-$scenario.txt"
  nsNew holder
  serverStart "$server" "$holder"
  PID_OF[$server]=$SERVER_PID
  pids=$(serverPids "$SERVER_PID" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  local -a cmd
  mapfile -t cmd < <(scenarioWrkCommand "$scenario")
  nsEnterFor "$holder"
  "${NSENTER[@]}" "${cmd[@]}" >"$WORK/wrk-$server.txt" 2>&1 &
  local load=$!
  sleep 1 # past the connection set-up
  # shellcheck disable=SC2086 # PERF_ARGS is a list of options
  perf record -q -F 2999 ${PERF_ARGS:-} -o "$WORK/perf-$server.data" -p "$pids" -- sleep "$(( ${DURATION%s} > 3 ? ${DURATION%s} - 2 : 1 ))" \
    >/dev/null 2>&1
  wait "$load" || true
  serverStop "$SERVER_PID"
  unset "PID_OF[$server]"
  {
    echo "# $server under $scenario: $(grep '^Requests/sec' "$WORK/wrk-$server.txt")"
    perf report -i "$WORK/perf-$server.data" --stdio --no-children --sort dso,sym --percent-limit 0.7 2>/dev/null |
      grep -v '^#' | grep -v '^$'
  } >"$report"
  head -n 30 "$report"
  echo "profile: written $report" >&2
}

for server in "${SERVER_LIST[@]}"; do profileServer "$server"; done
