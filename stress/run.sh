#!/usr/bin/env bash
# Runs the stress scenarios against the service, each in a private network namespace, and writes
# the table of figures and verdicts and the commands to stress/results/. Exits 1 when a verdict
# that must hold fails; goals only print PASS or MISS. Parameters (environment) in stress/README.md.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
: "${HEARTBEATD:=$ROOT/build/release/heartbeatd}"
: "${TOOLS:=$ROOT/build/release/stress/tools}"
: "${RESULTS:=$ROOT/stress/results}"
RUN=$(mktemp -d "${TMPDIR:-/tmp}/heartbeat-stress.XXXXXX")
source "$ROOT/stress/lib.sh"
source "$ROOT/stress/scenarios.sh"
source "$ROOT/stress/soak.sh"

cleanup() {
  nsCleanup
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r -a chosen <<<"${SCENARIOS:-${ALL_SCENARIOS[*]}}"
for name in "${chosen[@]}"; do
  [[ " ${ALL_SCENARIOS[*]} " == *" $name "* ]] || { echo "stress: unknown scenario '$name' (${ALL_SCENARIOS[*]})" >&2; exit 2; }
done
for need in "$HEARTBEATD" "$TOOLS/load_client"; do
  [ -x "$need" ] || { echo "stress: $need is missing (make stress builds it)" >&2; exit 2; }
done

: >"$RUN/rows.tsv"
: >"$RUN/commands.txt"
started=$(date +%s)
runScenario() {
  case "$1" in
    volume) scVolume ;;
    held) scHeld ;;
    storm) scStorm ;;
    exhaustion) scExhaustion ;;
    slow-heads) scSlowHeads ;;
    stalled-heads) scStalledHeads ;;
    amplification) scAmplification ;;
    resets) scResets ;;
    garbage) scGarbage ;;
    pipeliner) scPipeliner ;;
    flood) scFlood ;;
    log-sink) scLogSink ;;
    soak) scSoak ;;
    sanitizers) scSanitizers ;;
  esac
}

for name in "${chosen[@]}"; do
  # Each scenario in a subshell, so that one stopped short by a fault it found is a failed row of
  # the table and the others still run.
  set +e
  (
    set -e
    trap scenarioEnded EXIT
    trap 'exit 130' INT TERM
    runScenario "$name"
  )
  status=$?
  set -e
  [ "$status" -ne 130 ] || exit 130
done
elapsed=$(($(date +%s) - started))

table=$(awk -F'\t' 'BEGIN { print "| scenario | kind | check | measured | verdict |"; print "|---|---|---|---|---|" }
  { gsub(/\|/, "\\|"); printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$RUN/rows.tsv")
failed=$(awk -F'\t' '$5 == "FAIL"' "$RUN/rows.tsv" | wc -l)
missed=$(awk -F'\t' '$5 == "MISS"' "$RUN/rows.tsv" | wc -l)
setting="$(nproc) CPUs, Linux $(uname -r); service on cores $SERVER_CORES, clients on $CLIENT_CORES; descriptor limit $MAX_FD; ${QUICK:+quick run, }${elapsed}s in all; $failed must-hold verdicts failed, $missed goals missed"
mkdir -p "$RESULTS"
{
  echo "# heartbeatd under stress"
  echo
  echo "$setting"
  echo
  echo "$table"
  echo
  echo "## Commands (each scenario in a namespace of its own: unshare -n, ip link set lo up; clients from build/release/stress/tools)"
  echo
  echo '```sh'
  cat "$RUN/commands.txt"
  echo '```'
} >"$RESULTS/results.md"
echo "$table" >"$RESULTS/table.md"
echo
echo "$setting"
echo
echo "$table"
echo
echo "Written: $RESULTS/results.md"
[ "$failed" -eq 0 ]
