# The scenarios: each starts the service in a namespace of its own, loads it, and writes its
# figures and verdicts through verdict. Sourced by run.sh; parameters in stress/README.md.

pick() { if [ "${QUICK:-0}" = 1 ]; then echo "$2"; else echo "$1"; fi; }
: "${VOLUME_REQUESTS:=$(pick 10000000 200000)}"
: "${VOLUME_CONNS:=64}"
: "${HELD_CONNS:=$(pick $(($(ulimit -n) - 2000)) 2000)}"
: "${STORM_CONNS:=$(pick "1000 10000" 1000)}"
: "${STORM_SECONDS:=$(pick 4 2)}"
: "${STORM_ROUNDS:=$(pick 3 1)}"
: "${EXHAUST_CYCLES:=$(pick 5 2)}"
: "${SLOW_CONNS:=$(pick 2000 200)}"
: "${SLOW_SECONDS:=$(pick 60 5)}"
: "${STALLED_CONNS:=$(pick "500 2000" 100)}"
: "${STALLED_BYTES:=1052000}"
: "${AMPLIFY_CONNS:=$(pick 100 20)}"
: "${AMPLIFY_BYTES:=1048576}"
: "${RESET_ROUNDS:=$(pick 5 1)}"
: "${RESET_CONNS:=$(pick 200 50)}"
: "${GARBAGE_CONNS:=$(pick 100000 5000)}"
: "${GARBAGE_SEED:=1}"
: "${PIPELINER_REQUESTS:=10000}"
: "${PIPELINER_SECONDS:=$(pick 5 2)}"
: "${FLOOD_PEERS:=$(pick 1000 50)}"
: "${FLOOD_REQUESTS:=$(pick 10000 2000)}"
: "${SINK_REQUESTS:=$(pick 20000 5000)}"
: "${SINK_PAUSE:=$(pick 10 2)}"
: "${SANITIZER_SHARE:=$(pick 10 1)}"  # percent of each count the sanitizer builds run
: "${PROBE_SECONDS:=$(pick 3 1)}"

ALL_SCENARIOS=(volume held storm exhaustion slow-heads stalled-heads amplification resets garbage pipeliner flood log-sink soak sanitizers)

# quiet: the p99 of one client's keep-alive requests, paced, as a baseline.
probeP99() { field p99_us "$(client load_client conns=1 gap_ms=2 seconds="$1")"; }

scVolume() {
  begin "volume${SANITIZER:+-$SANITIZER}"
  serviceStart "$@"
  local out
  # Status 3: requests not answered 204, which the verdict below counts.
  out=$(client load_client conns="$VOLUME_CONNS" requests="$VOLUME_REQUESTS") || true
  verdict must "every one of $VOLUME_REQUESTS requests over $VOLUME_CONNS connections answered 204" \
    "$(field ok204 "$out") answered, $(field rps "$out") req/s, p99 $(field p99_us "$out") us" "$(ok [ "$(field ok204 "$out")" = "$VOLUME_REQUESTS" ])"
  logChecked "$VOLUME_REQUESTS" "$VOLUME_REQUESTS"
  fdsGivenBack
  finish
}

scHeld() {
  begin held
  serviceStart
  local before after fresh held=$HELD_CONNS
  before=$(serverRssKib "$SVC_PID")
  coproc HOLD { client hold_connections 9000 "$held"; }
  local line
  read -r -t 300 line <&"${HOLD[0]}" || line=""
  sleep 0.5
  after=$(serverRssKib "$SVC_PID")
  fresh=$(client load_client conns=1 fresh=1 gap_ms=20 requests=50)
  local toHolder=${HOLD[1]}
  exec {toHolder}>&-
  wait "$HOLD_PID" 2>/dev/null || true
  local per=$(((after - before) * 1024 / (held > 0 ? held : 1)))
  verdict must "$held idle connections held" "${line:-none}" "$(ok [ "$line" = "held $held" ])"
  verdict goal "a fresh client answered within 5 ms while they are held" "slowest of 50: $(field first_max_us "$fresh") us" \
    "$(ok [ "$(field first_max_us "$fresh")" -le 5000 ])"
  verdict goal "RSS per idle connection <= 128 B" "$per B ($before -> $after KiB)" "$(ok [ "$per" -le 128 ])"
  fdsGivenBack
  logChecked $((held + 50)) $((held + 50))
  finish
}

# One storm on a fresh process of SERVER; the client's line goes to $WORK/SERVER-ROUND.txt.
stormOnce() {
  local server=$1 conns=$2 round=$3
  if [ "$server" = heartbeatd ]; then
    serviceStart "${@:4}"
  else
    serverStart nginx "$HOLDER"
    SVC_PID=$SERVER_PID
  fi
  # Status 3: requests unanswered, cut or answered wrongly, which the storm's verdict counts.
  client load_client conns="$conns" seconds="$STORM_SECONDS" threads="$(coreCount "$CLIENT_CORES")" >"$WORK/$server-$round.txt" || true
}

# One storm on a fresh nginx, its figures added to nginxFirst and nginxP99 (scStorm's).
stormOfNginx() {
  stormOnce nginx "$1" "$2"
  serverStop "$SVC_PID"
  local out
  out=$(cat "$WORK/nginx-$2.txt")
  nginxFirst+=("$(field first_max_us "$out")") nginxP99+=("$(field p99_us "$out")")
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# goalOfMedians CHECK MINE THEIRS: the goal that the median of MINE (figures in us, one word each)
# is no higher than the median of THEIRS.
goalOfMedians() {
  local mine theirs
  # shellcheck disable=SC2086 # the lists are split into their figures
  mine=$(median $2) theirs=$(median $3)
  verdict goal "$1" "$mine us vs $theirs us ($2 vs $3)" "$(ok [ "$mine" -le "$theirs" ])"
}

# The storm on fresh processes, STORM_ROUNDS times each, nginx and heartbeatd by turns (nginx first
# in odd rounds, heartbeatd in even ones, so neither always meets the host as the other left it):
# the speed goals compare the medians, as one storm's figures move by a fifth between runs. What
# must hold, holds in every round.
scStorm() {
  local conns round out answered unanswered failed lines foreign torn reports gone rounds=$STORM_ROUNDS
  local -a counts
  [ -z "${SANITIZER:-}" ] || rounds=1  # one storm is enough to show a report
  for conns in $STORM_CONNS; do
    begin "storm-$conns${SANITIZER:+-$SANITIZER}"
    local -a first=() p99=() nginxFirst=() nginxP99=()
    answered=0 unanswered=0 failed=0 lines=0 foreign=0 torn=0 reports=0 gone=0
    for round in $(seq "$rounds"); do
      local compared=""
      [ -z "${SANITIZER:-}" ] && command -v nginx >/dev/null && compared=nginx
      [ -z "$compared" ] || [ $((round % 2)) = 0 ] || stormOfNginx "$conns" "$round"
      stormOnce heartbeatd "$conns" "$round" "$@"
      out=$(cat "$WORK/heartbeatd-$round.txt")
      first+=("$(field first_max_us "$out")") p99+=("$(field p99_us "$out")")
      answered=$((answered + $(field ok204 "$out")))
      unanswered=$((unanswered + $(field unanswered "$out") + $(field closed_early "$out") + $(field other "$out") + $(field malformed "$out")))
      failed=$((failed + $(field connect_failed "$out")))
      read -r -a counts <<<"$(logCounts)"
      lines=$((lines + counts[0])) foreign=$((foreign + counts[1])) torn=$((torn + counts[2]))
      reports=$((reports + counts[3]))
      alive "$SVC_PID" || gone=$((gone + 1))
      serverStop "$SVC_PID"
      [ -z "$compared" ] || [ $((round % 2)) = 1 ] || stormOfNginx "$conns" "$round"
    done
    verdict must "$conns new connections at once, every request answered ($rounds storms)" \
      "$answered answered, $unanswered unanswered, cut or not 204, $failed failed connects" "$(ok [ "$unanswered" = 0 -a "$failed" = 0 ])"
    if [ "${#nginxFirst[@]}" -gt 0 ]; then
      goalOfMedians "slowest first answer <= nginx's (median of $rounds)" "${first[*]}" "${nginxFirst[*]}"
      goalOfMedians "p99 of the first ${STORM_SECONDS}s <= nginx's (median of $rounds)" "${p99[*]}" "${nginxP99[*]}"
    fi
    logVerdicts "$answered" "$answered" "$lines" "$foreign" "$torn" "$reports"
    verdict must "alive, no crash" "$gone of $rounds gone" "$(ok [ "$gone" = 0 ])"
    nsCleanup
  done
}

scExhaustion() {
  begin exhaustion
  serviceStart
  local limit=$((SVC_FDS + 48)) out
  prlimit --pid "$SVC_PID" --nofile="$limit:$(ulimit -Hn)"
  echo "prlimit --pid PID --nofile=$limit:$(ulimit -Hn)" >>"$RUN/commands.txt"
  # Status 3: cycles went wrong, as the verdict below shows.
  out=$(client exhaust log="$SVC_LOG" cycles="$EXHAUST_CYCLES") || true
  sed 's/^/stress:   /' <<<"$out" >&2
  local summary
  summary=$(tail -n 1 <<<"$out")
  verdict must "$EXHAUST_CYCLES cycles: waits 5ms..640ms,1s exactly, 5ms after a success, serving resumes, accepted ones unharmed" \
    "$(field good "$summary") of $EXHAUST_CYCLES cycles; $(sed -n 1p <<<"$out" | sed 's/.*waits=//')" "$(ok [ "$(field good "$summary")" = "$EXHAUST_CYCLES" ])"
  logChecked "$(field ok204 "$summary")" "$(field ok204 "$summary")" "$ACCEPT_LINE"
  finish
}

scSlowHeads() {
  local conns=${1:-$SLOW_CONNS}
  begin "slow-heads${SANITIZER:+-$SANITIZER}"
  serviceStart "${@:2}"
  local quiet cpu0 loaded slow
  quiet=$(client load_client conns=1 gap_ms=2 seconds="$PROBE_SECONDS")
  cpu0=$(cpuSeconds "$SVC_PID")
  client heads mode=slow conns="$conns" seconds="$SLOW_SECONDS" >"$WORK/slow.txt" &
  local slowPid=$!
  sleep 1
  loaded=$(client load_client conns=1 gap_ms=2 seconds=$((SLOW_SECONDS > 2 ? SLOW_SECONDS - 2 : 1)))
  wait "$slowPid" || true
  slow=$(cat "$WORK/slow.txt")
  verdict must "$conns peers sending a head a byte every 100 ms for ${SLOW_SECONDS}s, all answered" \
    "$(field ok204 "$slow") answered" "$(ok [ "$(field ok204 "$slow")" = "$conns" ])"
  verdict must "the normal client beside them answered every request" "$(field ok204 "$loaded") answered, $(field unanswered "$loaded") not" \
    "$(ok [ "$(field unanswered "$loaded")" = 0 -a "$(field other "$loaded")" = 0 ])"
  verdict goal "normal client's p99 within 2x its quiet figure" "$(field p99_us "$loaded") us vs $(field p99_us "$quiet") us quiet" \
    "$(ok [ "$(field p99_us "$loaded")" -le $((2 * $(field p99_us "$quiet"))) ])"
  verdict goal "service CPU time for the slow peers (reported)" "$(awk -v a="$cpu0" -v b="$(cpuSeconds "$SVC_PID")" 'BEGIN { printf "%.2f s", b - a }')" 1
  local n=$(($(field ok204 "$quiet") + $(field ok204 "$loaded") + $(field ok204 "$slow")))
  logChecked "$n" "$n"
  fdsGivenBack
  finish
}

# holdPeers ARGS...: runs heads with ARGS in a coprocess until it has sent; HOLD_SENT is the bytes.
holdPeers() {
  coproc PEERS { client heads "$@"; }
  local line
  read -r -t 300 line <&"${PEERS[0]}" || line=""
  HOLD_SENT=${line#sent }
  sleep 1
  awaitAllRead
}

# Waits (at most 60 s) until the service has read every byte its peers sent: what it has not read
# yet waits in its sockets' receive queues, which its RSS does not count. Two gigabytes of heads
# are sent before the service has taken them all. A service that leaves them there fails: its RSS
# figures would read as thrift with the bytes in the kernel's keeping.
awaitAllRead() {
  local unread
  for _ in $(seq 600); do
    unread=$("${NSENTER[@]}" ss -Htn state established '( sport = :9000 )' | awk '{ s += $1 } END { print s + 0 }')
    [ "$unread" -gt 0 ] || break
    sleep 0.1
  done
  verdict must "the service read every byte its peers sent (60 s at most)" "$unread bytes unread" "$(ok [ "$unread" = 0 ])"
}
releasePeers() {
  echo go >&"${PEERS[1]}"
  local line
  read -r -t 60 line <&"${PEERS[0]}" || true
  wait "$PEERS_PID" 2>/dev/null || true
  sleep 1
}

scStalledHeads() {
  local conns before held after
  for conns in $STALLED_CONNS; do
    begin "stalled-heads-$conns"
    serviceStart
    before=$(serverRssKib "$SVC_PID")
    holdPeers mode=stalled conns="$conns" bytes="$STALLED_BYTES"
    held=$(serverRssKib "$SVC_PID")
    releasePeers
    after=$(serverRssKib "$SVC_PID")
    verdict must "$conns peers each sent a head of $STALLED_BYTES bytes" "$HOLD_SENT bytes" "$(ok [ "$HOLD_SENT" = $((conns * STALLED_BYTES)) ])"
    verdict goal "RSS per stalled peer <= 1.1x the bytes it sent" \
      "$(awk -v d=$((held - before)) -v n="$conns" -v b="$STALLED_BYTES" 'BEGIN { printf "%.3f MiB per peer (%.3fx), %d MiB in all", d / n / 1024, d * 1024 / n / b, d / 1024 }')" \
      "$(ok [ $(((held - before) * 1024 * 10)) -le $((conns * STALLED_BYTES * 11)) ])"
    verdict goal "RSS back within 1 MiB of the figure before, once they left" "$before -> $held -> $after KiB" "$(ok [ $((after - before)) -le 1024 ])"
    fdsGivenBack
    logChecked 0 0
    finish
  done
}

scAmplification() {
  begin amplification
  serviceStart
  local before held
  before=$(serverRssKib "$SVC_PID")
  holdPeers mode=amplify conns="$AMPLIFY_CONNS" bytes="$AMPLIFY_BYTES"
  held=$(serverRssKib "$SVC_PID")
  releasePeers
  local sentEach=$((HOLD_SENT / AMPLIFY_CONNS))
  verdict goal "RSS per non-reading peer of a ${AMPLIFY_BYTES}-byte redirect <= 1.25x the bytes it sent" \
    "$(awk -v d=$((held - before)) -v n="$AMPLIFY_CONNS" -v b="$sentEach" 'BEGIN { printf "%.2f MiB per peer (%.2fx)", d / n / 1024, d * 1024 / n / b }')" \
    "$(ok [ $(((held - before) * 1024 * 100)) -le $((HOLD_SENT * 125)) ])"
  fdsGivenBack
  logChecked 0 0
  finish
}

scResets() {
  local rounds=${1:-$RESET_ROUNDS} conns=${2:-$RESET_CONNS}
  begin "resets${SANITIZER:+-$SANITIZER}"
  serviceStart "${@:3}"
  client resets rounds="$rounds" conns="$conns" >"$WORK/resets.txt" &
  local resetsPid=$! normal out
  normal=$(client load_client conns=8 gap_ms=1 seconds="$PROBE_SECONDS")
  wait "$resetsPid" || true
  out=$(cat "$WORK/resets.txt")
  local phase reached=1
  for phase in mid-head mid-body mid-reply closing-pause; do
    [ "$(field "$phase" "$out")" = $((rounds * conns)) ] || reached=0
  done
  verdict must "peers reset mid-head, mid-body, mid-reply, in the closing pause" "$out" "$reached"
  verdict must "other connections unaffected" "$(field ok204 "$normal") answered, $(field unanswered "$normal") not, $(field closed_early "$normal") cut" \
    "$(ok [ "$(field unanswered "$normal")" = 0 -a "$(field closed_early "$normal")" = 0 -a "$(field other "$normal")" = 0 ])"
  fdsGivenBack
  logChecked $(($(field ok204 "$normal") + $(field replies "$out"))) $(($(field ok204 "$normal") + $(field requests "$out")))
  finish
}

scGarbage() {
  local conns=${1:-$GARBAGE_CONNS}
  begin "garbage${SANITIZER:+-$SANITIZER}"
  serviceStart "${@:2}"
  local out
  # Status 3: hung or malformed, as the verdict below shows.
  out=$(client garbage conns="$conns" seed="$GARBAGE_SEED") || true
  verdict must "$conns connections of garbage: every one ended or answered, every reply allowed" "$out" \
    "$(ok [ "$(field hung "$out")" = 0 -a "$(field malformed "$out")" = 0 -a "$(field conns "$out")" = "$conns" ])"
  fdsGivenBack
  local s204
  s204=$(field s204 "$out")
  logChecked "${s204:-0}" $((${s204:-0} + $(field reset "$out")))
  finish
}

# Bytes queued on the connections of the peer at PORT's other end: the service's send queues and
# the peer's receive queues.
queuedBytes() {
  "${NSENTER[@]}" ss -tnH state established | awk '{ s += $1 + $2 } END { print s + 0 }'
}

scPipeliner() {
  begin pipeliner
  serviceStart
  local quiet before held loaded queued
  quiet=$(client load_client conns=4 gap_ms=2 seconds="$PROBE_SECONDS")
  before=$(serverRssKib "$SVC_PID")
  holdPeers mode=pipeline conns=1 requests="$PIPELINER_REQUESTS"
  held=$(serverRssKib "$SVC_PID")
  queued=$(queuedBytes)
  loaded=$(client load_client conns=4 gap_ms=2 seconds="$PIPELINER_SECONDS")
  releasePeers
  verdict must "other clients answered beside a peer that pipelines $PIPELINER_REQUESTS and never reads" \
    "$(field ok204 "$loaded") answered, $(field unanswered "$loaded") not" "$(ok [ "$(field unanswered "$loaded")" = 0 -a "$(field other "$loaded")" = 0 ])"
  verdict goal "other clients' p99 within 2x the quiet figure" "$(field p99_us "$loaded") us vs $(field p99_us "$quiet") us" \
    "$(ok [ "$(field p99_us "$loaded")" -le $((2 * $(field p99_us "$quiet"))) ])"
  verdict goal "the peer's buffered output bounded (<= 8 MiB)" \
    "$HOLD_SENT bytes of requests taken; $((held - before)) KiB RSS, $queued bytes queued in sockets" "$(ok [ $(((held - before) * 1024)) -le 8388608 ])"
  fdsGivenBack
  local n=$(($(field ok204 "$quiet") + $(field ok204 "$loaded")))
  logChecked "$n" $((n + PIPELINER_REQUESTS))
  finish
}

scFlood() {
  begin flood
  serviceStart
  local total=$((FLOOD_PEERS * FLOOD_REQUESTS)) flood probe
  client load_client conns="$FLOOD_PEERS" depth="$FLOOD_REQUESTS" requests="$total" grace=120 >"$WORK/flood.txt" &
  local floodPid=$!
  sleep 0.5
  probe=$(client load_client conns=1 fresh=1 gap_ms=50 seconds="$PROBE_SECONDS" grace=30)
  wait "$floodPid" || true
  flood=$(cat "$WORK/flood.txt")
  verdict must "$FLOOD_PEERS peers pipelining $FLOOD_REQUESTS each, every request answered" \
    "$(field ok204 "$flood") answered in $(field seconds "$flood") s, $(field rps "$flood") req/s" "$(ok [ "$(field ok204 "$flood")" = "$total" ])"
  verdict goal "a fresh client's first answer within 50 ms" "slowest of $(field answered "$probe"): $(field first_max_us "$probe") us" \
    "$(ok [ "$(field first_max_us "$probe")" -le 50000 -a "$(field answered "$probe")" -gt 0 ])"
  local n=$(($(field ok204 "$flood") + $(field ok204 "$probe")))
  logChecked "$n" "$n"
  fdsGivenBack
  finish
}

scLogSink() {
  local out status
  begin log-sink-full
  serviceStart "$HEARTBEATD" /dev/full
  out=$(client load_client conns=4 requests="$SINK_REQUESTS")
  verdict must "standard error on /dev/full: serving goes on" "$(field ok204 "$out") of $SINK_REQUESTS answered" "$(ok [ "$(field ok204 "$out")" = "$SINK_REQUESTS" ])"
  finish
  if command -v strace >/dev/null; then
    begin log-sink-full-strace
    nsEnterFor "$HOLDER"
    echo "strace -f -qq -s 256 -e trace=write -o strace.txt ${HEARTBEATD#"$ROOT"/} 2>/dev/full" >>"$RUN/commands.txt"
    "${NSENTER[@]}" strace -f -qq -s 256 -e trace=write -o "$WORK/strace.txt" "$HEARTBEATD" 2>/dev/full &
    SVC_PID=$!
    serverAwaitReady heartbeatd "$SVC_PID"
    out=$(client load_client conns=1 requests=200)
    sleep 0.5
    local lines reports
    lines=$(grep -Ec '^[0-9]+ +write\(2, "time=.*= -1 ENOSPC' "$WORK/strace.txt" || true)
    reports=$(grep -Ec '^[0-9]+ +write\(2, "Failed to write to log, write /dev/stderr: [Nn]o space left on device\\n", [0-9]+\) = -1 ENOSPC' "$WORK/strace.txt" || true)
    verdict must "one report per failed line" "$lines failed lines, $reports reports, $(field ok204 "$out") answered" \
      "$(ok [ "$lines" = 200 -a "$reports" = 200 ])"
    serverStop "$SVC_PID"
    nsCleanup
  fi

  begin log-sink-paused
  mkfifo "$WORK/pipe"
  sh -c "sleep $SINK_PAUSE; exec cat" <"$WORK/pipe" >"$WORK/service.log" &
  local reader=$!
  echo "mkfifo pipe; sh -c 'sleep $SINK_PAUSE; exec cat' <pipe >service.log" >>"$RUN/commands.txt"
  serviceStart "$HEARTBEATD" "$WORK/pipe"
  SVC_LOG=$WORK/service.log
  out=$(client load_client conns=4 requests="$SINK_REQUESTS" grace=$((SINK_PAUSE + 30)))
  verdict must "a pipe whose reader pauses ${SINK_PAUSE}s: every request answered once it drains" \
    "$(field ok204 "$out") answered; longest wait $(field max_us "$out") us (serving waits for the log)" "$(ok [ "$(field ok204 "$out")" = "$SINK_REQUESTS" ])"
  finish
  wait "$reader" || true
  logChecked "$SINK_REQUESTS" "$SINK_REQUESTS"

  begin log-sink-gone
  mkfifo "$WORK/pipe"
  head -c 1 <"$WORK/pipe" >/dev/null &
  echo "mkfifo pipe; head -c 1 <pipe" >>"$RUN/commands.txt"
  serviceStart "$HEARTBEATD" "$WORK/pipe"
  client load_client conns=4 requests=1000 grace=5 >/dev/null || true
  for _ in $(seq 100); do alive "$SVC_PID" || break; sleep 0.05; done
  local ended
  if alive "$SVC_PID"; then
    # Serving on with every line lost: what the check is there to catch, not a wait without end.
    status=none
    ended="still running 5 s after the reader left"
    serverStop "$SVC_PID"
  else
    wait "$SVC_PID" && status=0 || status=$?
    ended="exit status $status ($(kill -l $((status - 128)) 2>/dev/null || echo none))"
  fi
  verdict must "a pipe whose reader exits: the process ends by SIGPIPE" "$ended" "$(ok [ "$status" = 141 ])"
  nsCleanup
}

scSanitizers() {
  local asan="$ROOT/build/asan/heartbeatd" tsan="$ROOT/build/tsan/heartbeatd"
  local share=$SANITIZER_SHARE
  SANITIZER=asan
  scGarbage $((GARBAGE_CONNS * share / 100 + 500)) "$asan"
  scResets 1 $((RESET_CONNS * share / 100 + 20)) "$asan"
  scSlowHeads $((SLOW_CONNS * share / 100 + 20)) "$asan"
  scSoak "$SOAK_ASAN_CYCLES" "$asan"
  SANITIZER=tsan
  VOLUME_REQUESTS=$((VOLUME_REQUESTS * share / 100 + 10000)) scVolume "$tsan"
  STORM_CONNS=${STORM_CONNS%% *} scStorm "$tsan"
  SANITIZER=""
  scSoakMemcheck
}
