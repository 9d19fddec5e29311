# The soak: one service process under every hostile peer at once, cycle after cycle, its memory,
# descriptors, threads and a fresh client's answer measured after each. Sourced by run.sh.

: "${SOAK_CYCLES:=$(pick 10 2)}"
: "${SOAK_SECONDS:=$(pick 6 2)}"
: "${SOAK_LOAD_CONNS:=16}"
: "${SOAK_LOAD_GAP_MS:=1}"
: "${SOAK_GARBAGE:=$(pick 5000 1000)}"
: "${SOAK_RESETS:=$(pick 100 20)}"
: "${SOAK_SLOW:=$(pick 500 100)}"
: "${SOAK_STALLED:=$(pick 300 50)}"
: "${SOAK_AMPLIFY:=$(pick 50 10)}"
: "${SOAK_PIPELINE:=$PIPELINER_REQUESTS}"
# KiB the RSS after the last cycle may exceed that after the first. Settled cycles read 0.5 to
# 0.65 MiB anonymous, 124 KiB more after the tenth than after the first, and two loops no more;
# while long replies were made piece after piece in one turn, the heap kept holes of up to 3 MiB
# between cycles (0.9 to 3.6 MiB anonymous, no trend over 25 cycles). A leak of held heads (1 MiB
# each) or of a few hundred bytes per connection passes this bound within the cycles.
: "${SOAK_RSS_GROWTH:=2048}"
: "${SOAK_LOAD_WAIT_MS:=500}"
: "${SOAK_ASAN_CYCLES:=$(pick 4 1)}"
: "${SOAK_MEMCHECK_CYCLES:=$(pick 2 1)}"

# The CPU ticks each of the service's threads has used, "TID TICKS" a line.
threadTicks() {
  local stat
  for stat in "/proc/$1"/task/*/stat; do
    awk -v tid="$(basename "$(dirname "$stat")")" '{ sub(/^.*\) /, ""); print tid, $12 + $13 }' "$stat" 2>/dev/null
  done
}

# evenShare BEFORE AFTER: of two threadTicks lists, the least busy thread's ticks against an even
# share of all the threads' (1.00 for one thread or no work).
evenShare() {
  awk 'NR == FNR { before[$1] = $2; next } { d[$1] = $2 - before[$1]; sum += d[$1]; n++ }
    END { least = -1; for (t in d) if (least < 0 || d[t] < least) least = d[t]
          printf "%.2f", (n < 2 || sum == 0) ? 1 : least * n / sum }' <(echo "$1") <(echo "$2")
}

procField() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null; }

# awaitLine FILE PATTERN SECONDS: polls until FILE holds a line matching PATTERN.
awaitLine() {
  for _ in $(seq $(($3 * 20))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# awaitFds MOST SECONDS: polls until the service holds at most MOST descriptors; prints the count.
awaitFds() {
  local n
  for _ in $(seq $(($2 * 20))); do
    n=$(fdCount "$SVC_PID")
    [ "$n" -le "$1" ] && break
    sleep 0.05
  done
  echo "$n"
}

# holderStart NAME ARGS...: heads with ARGS, holding its peers until holderRelease NAME; its
# standard input is a FIFO the scenario keeps open, its output goes to $WORK/NAME.txt.
declare -A HOLDER_IN HOLDER_PID
holderStart() {
  local name=$1 fifo="$WORK/$1.in"
  rm -f "$fifo"
  mkfifo "$fifo"
  client heads "${@:2}" <"$fifo" >"$WORK/$name.txt" &
  HOLDER_PID[$name]=$!
  local in
  exec {in}>"$fifo"
  HOLDER_IN[$name]=$in
}
holderRelease() {
  local in=${HOLDER_IN[$1]}
  echo go >&"$in"
  exec {in}>&-
  wait "${HOLDER_PID[$1]}" 2>/dev/null || true
}

# A descriptor-exhaustion burst beside the held peers: the soft limit 48 above what the service
# holds now, one cycle of the exhaust client, then the limit as it was.
exhaustBurst() {
  local limit=$(($(fdCount "$SVC_PID") + 48))
  prlimit --pid "$SVC_PID" --nofile="$limit:$(ulimit -Hn)"
  [ -n "${SUITE_UNLOGGED:-}" ] || echo "prlimit --pid PID --nofile=DESCRIPTORS_NOW+48:$(ulimit -Hn)" >>"$RUN/commands.txt"
  client exhaust log="$SVC_LOG" cycles=1 >"$WORK/exhaust.txt" || true
  prlimit --pid "$SVC_PID" --nofile="$MAX_FD:$(ulimit -Hn)"
}

# One cycle: every peer at once, each bounded; the held ones released once the others are done.
# Adds the cycle's counts to the totals (SOAK_*) and its figures to the series.
soakCycle() {
  local cycle=$1 out ticks
  ticks=$(threadTicks "$SVC_PID")
  holderStart stalled mode=stalled conns="$SOAK_STALLED" bytes="$STALLED_BYTES"
  holderStart amplify mode=amplify conns="$SOAK_AMPLIFY" bytes="$AMPLIFY_BYTES"
  holderStart pipeline mode=pipeline conns=1 requests="$SOAK_PIPELINE"
  client load_client conns="$SOAK_LOAD_CONNS" gap_ms="$SOAK_LOAD_GAP_MS" seconds="$SOAK_SECONDS" >"$WORK/load.txt" &
  local -a active=($!)
  client garbage conns="$SOAK_GARBAGE" seed="$cycle" >"$WORK/garbage.txt" &
  active+=($!)
  client resets rounds=1 conns="$SOAK_RESETS" >"$WORK/resets.txt" &
  active+=($!)
  client heads mode=slow conns="$SOAK_SLOW" seconds="$SOAK_SECONDS" >"$WORK/slow.txt" &
  active+=($!)
  wait "${active[@]}" || true
  local name
  for name in stalled amplify pipeline; do
    awaitLine "$WORK/$name.txt" '^sent ' 60 || echo "stress:   cycle $cycle: the $name peers did not finish sending" >&2
  done
  # Every connection but the held ones gone (closing pauses ended), so that no descriptor freed
  # mid-burst ends an accept wait early.
  awaitFds $((SVC_FDS + SOAK_STALLED + SOAK_AMPLIFY + 1)) 10 >/dev/null
  local exhausted=""
  # Not under memcheck: it runs the loops one at a time, at a pace the exact waits cannot keep.
  if [ $((cycle % 2)) = 0 ] && [ "${#SVC_UNDER[@]}" = 0 ]; then
    exhaustBurst
    exhausted=$(cat "$WORK/exhaust.txt")
  fi
  for name in stalled amplify pipeline; do holderRelease "$name"; done

  out=$(cat "$WORK/load.txt")
  SERIES_LOAD_MAX+=("$(field max_us "$out")")
  SOAK_LOAD=$((SOAK_LOAD + $(field ok204 "$out")))
  SOAK_LOW=$((SOAK_LOW + $(field ok204 "$out"))) SOAK_HIGH=$((SOAK_HIGH + $(field ok204 "$out")))
  SOAK_LOAD_BAD=$((SOAK_LOAD_BAD + $(field unanswered "$out") + $(field closed_early "$out") + $(field other "$out") + $(field connect_failed "$out")))
  out=$(cat "$WORK/slow.txt")
  SOAK_SLOW_OK=$((SOAK_SLOW_OK + $(field ok204 "$out")))
  SOAK_LOW=$((SOAK_LOW + $(field ok204 "$out"))) SOAK_HIGH=$((SOAK_HIGH + $(field ok204 "$out")))
  out=$(cat "$WORK/garbage.txt")
  SOAK_GARBAGE_BAD=$((SOAK_GARBAGE_BAD + $(field hung "$out") + $(field malformed "$out") + SOAK_GARBAGE - $(field conns "$out")))
  local s204
  s204=$(field s204 "$out")
  SOAK_LOW=$((SOAK_LOW + ${s204:-0})) SOAK_HIGH=$((SOAK_HIGH + ${s204:-0} + $(field reset "$out")))
  out=$(cat "$WORK/resets.txt")
  SOAK_RESET_PAUSES=$((SOAK_RESET_PAUSES + $(field closing-pause "$out")))
  SOAK_LOW=$((SOAK_LOW + $(field replies "$out"))) SOAK_HIGH=$((SOAK_HIGH + $(field requests "$out") + SOAK_PIPELINE))
  out=$(cat "$WORK/stalled.txt")
  SOAK_STALLED_SENT=$((SOAK_STALLED_SENT + $(sed -n 's/^sent //p' <<<"$out")))
  if [ -n "$exhausted" ]; then
    out=$(tail -n 1 <<<"$exhausted")
    SOAK_BURSTS=$((SOAK_BURSTS + 1)) SOAK_BURSTS_GOOD=$((SOAK_BURSTS_GOOD + $(field good "$out")))
    SOAK_LOW=$((SOAK_LOW + $(field ok204 "$out"))) SOAK_HIGH=$((SOAK_HIGH + $(field ok204 "$out")))
  fi

  # Settled: every descriptor back (closing pauses last 500 ms), then the figures.
  local fds fresh rss anon threads maps share
  share=$(evenShare "$ticks" "$(threadTicks "$SVC_PID")")
  fds=$(awaitFds "$SVC_FDS" 10)
  rss=$(procField "$SVC_PID" VmRSS) anon=$(procField "$SVC_PID" RssAnon) threads=$(procField "$SVC_PID" Threads)
  maps=$(wc -l <"/proc/$SVC_PID/maps")
  fresh=$(client load_client conns=1 fresh=1 gap_ms=5 requests=20)
  SOAK_FRESH_BAD=$((SOAK_FRESH_BAD + 20 - $(field ok204 "$fresh")))
  SOAK_LOW=$((SOAK_LOW + $(field ok204 "$fresh"))) SOAK_HIGH=$((SOAK_HIGH + $(field ok204 "$fresh")))
  alive "$SVC_PID" || SOAK_GONE=$((SOAK_GONE + 1))
  SERIES_RSS+=("$rss") SERIES_ANON+=("$anon") SERIES_FDS+=("$fds") SERIES_THREADS+=("$threads") SERIES_MAPS+=("$maps") SERIES_SHARE+=("$share")
  SERIES_FRESH+=("$(field first_max_us "$fresh")")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cycle" "$rss" "$anon" "$maps" "$fds" "$threads" "$share" "$(field first_max_us "$fresh")" "$(field ok204 "$(cat "$WORK/load.txt")")" >>"$WORK/cycles.tsv"
  echo "stress:   cycle $cycle: VmRSS $rss KiB (anon $anon, $maps mappings), $fds descriptors, $threads threads (the least busy at $share of an even share of the cycle's CPU), fresh client's slowest first answer $(field first_max_us "$fresh") us${exhausted:+, exhaustion burst}" >&2
}

scSoak() {
  local cycles=${1:-$SOAK_CYCLES}
  begin "soak${SANITIZER:+-$SANITIZER}${SCENARIO_SUFFIX:+-$SCENARIO_SUFFIX}"
  serviceStart "${@:2}"
  # One loop a usable core, the first on the process's own thread: the listener answers before
  # the others have started, long before under memcheck.
  local loops threads0 rss0
  loops=$(taskset -c "$SERVER_CORES" nproc)
  for _ in $(seq 300); do
    [ "$(procField "$SVC_PID" Threads)" -ge "$loops" ] && break
    sleep 0.1
  done
  threads0=$(procField "$SVC_PID" Threads) rss0=$(procField "$SVC_PID" VmRSS)
  SOAK_LOAD=0 SOAK_LOAD_BAD=0 SOAK_SLOW_OK=0 SOAK_GARBAGE_BAD=0 SOAK_RESET_PAUSES=0 SOAK_STALLED_SENT=0
  SOAK_BURSTS=0 SOAK_BURSTS_GOOD=0 SOAK_FRESH_BAD=0 SOAK_GONE=0 SOAK_LOW=0 SOAK_HIGH=0
  SERIES_RSS=() SERIES_ANON=() SERIES_FDS=() SERIES_THREADS=() SERIES_FRESH=() SERIES_MAPS=() SERIES_SHARE=() SERIES_LOAD_MAX=()
  printf 'cycle\tvmrss_kib\trss_anon_kib\tmappings\tfds\tthreads\tleast_loop_share\tfresh_first_max_us\tload_answered\n' >"$WORK/cycles.tsv"
  local cycle
  for cycle in $(seq "$cycles"); do
    soakCycle "$cycle"
    # The commands are the same every cycle: written once.
    [ "$cycle" != 1 ] || { echo "# the same for each of the $cycles cycles (garbage seed=CYCLE, the exhaustion burst every second one)" >>"$RUN/commands.txt"; SUITE_UNLOGGED=1; }
    alive "$SVC_PID" || break
  done
  SUITE_UNLOGGED=""
  local n=${#SERIES_RSS[@]}
  verdict must "$cycles cycles of every peer at once on one process, alive after each" "$((n - SOAK_GONE)) of $cycles" "$(ok [ "$n" = "$cycles" -a "$SOAK_GONE" = 0 ])"
  verdict must "the keep-alive load ($SOAK_LOAD_CONNS connections, ${SOAK_SECONDS}s a cycle) answered in full" "$SOAK_LOAD answered, $SOAK_LOAD_BAD not, cut or other" \
    "$(ok [ "$SOAK_LOAD_BAD" = 0 -a "$SOAK_LOAD" -gt 0 ])"
  verdict must "the slow heads ($SOAK_SLOW a cycle) all answered" "$SOAK_SLOW_OK of $((SOAK_SLOW * n))" "$(ok [ "$SOAK_SLOW_OK" = $((SOAK_SLOW * n)) ])"
  verdict must "the garbage ($SOAK_GARBAGE a cycle) every connection ended or answered, every reply allowed" "$SOAK_GARBAGE_BAD hung, malformed or missing" \
    "$(ok [ "$SOAK_GARBAGE_BAD" = 0 ])"
  verdict must "the resets ($SOAK_RESETS per phase a cycle) reached the closing pause" "$SOAK_RESET_PAUSES of $((SOAK_RESETS * n))" \
    "$(ok [ "$SOAK_RESET_PAUSES" = $((SOAK_RESETS * n)) ])"
  verdict must "the stalled heads ($SOAK_STALLED of $STALLED_BYTES bytes a cycle) taken whole" "$SOAK_STALLED_SENT of $((SOAK_STALLED * STALLED_BYTES * n)) bytes" \
    "$(ok [ "$SOAK_STALLED_SENT" = $((SOAK_STALLED * STALLED_BYTES * n)) ])"
  verdict must "exhaustion bursts (every second cycle) beside the held peers: exact waits, serving resumes" "$SOAK_BURSTS_GOOD of $SOAK_BURSTS" "$(ok [ "$SOAK_BURSTS_GOOD" = "$SOAK_BURSTS" ])"
  local most
  most=$(printf '%s\n' "${SERIES_FDS[@]}" | sort -n | tail -n 1)
  verdict must "descriptors back to the figure after start after every cycle" "$SVC_FDS after start; ${SERIES_FDS[*]}" "$(ok [ "${most:-0}" -le "$SVC_FDS" ])"
  local other
  other=$(printf '%s\n' "${SERIES_THREADS[@]}" | grep -cvx "$threads0" || true)
  verdict must "threads unchanged after every cycle" "$threads0 after start; ${SERIES_THREADS[*]}" "$(ok [ "$other" = 0 ])"
  verdict must "a fresh client's 20 answers after every cycle" "$SOAK_FRESH_BAD missing; slowest first answer per cycle ${SERIES_FRESH[*]} us" \
    "$(ok [ "$SOAK_FRESH_BAD" = 0 ])"
  logChecked "$SOAK_LOW" "$SOAK_HIGH" "$ACCEPT_LINE"
  # A checker's or sanitizer's own speed and memory are no figures of the service's.
  [ -n "${SANITIZER:-}" ] || [ "${#SVC_UNDER[@]}" != 0 ] || soakGoals "$rss0" "$threads0"
  mkdir -p "$RESULTS"
  cp "$WORK/cycles.tsv" "$RESULTS/$SCENARIO-cycles.tsv"
  finish
}

# soakGoals RSS_AT_START LOOPS: the goals of the release build's series.
soakGoals() {
  local n=${#SERIES_RSS[@]} slowest least longest
  longest=$(printf '%s\n' "${SERIES_LOAD_MAX[@]}" | sort -n | tail -n 1)
  verdict goal "the keep-alive load's longest wait in each cycle within $SOAK_LOAD_WAIT_MS ms" "per cycle ${SERIES_LOAD_MAX[*]} us" \
    "$(ok [ "${longest:-0}" -le $((SOAK_LOAD_WAIT_MS * 1000)) ])"
  slowest=$(printf '%s\n' "${SERIES_FRESH[@]}" | sort -n | tail -n 1)
  verdict goal "the fresh client's slowest first answer within 5 ms after every cycle" "${slowest:-none} us" "$(ok [ "${slowest:-5001}" -le 5000 ])"
  least=$(printf '%s\n' "${SERIES_SHARE[@]}" | sort -n | head -n 1)
  verdict goal "every loop took its part of each cycle: the least busy at least half an even share of the CPU" \
    "$2 loops; least per cycle ${SERIES_SHARE[*]}" "$(ok awk -v l="${least:-0}" 'BEGIN { exit !(l >= 0.5) }')"
  local first=${SERIES_RSS[0]:-0} last=${SERIES_RSS[n - 1]:-0}
  verdict goal "VmRSS after the last cycle within $SOAK_RSS_GROWTH KiB of that after the first" \
    "$1 KiB after start; per cycle ${SERIES_RSS[*]} KiB (anonymous ${SERIES_ANON[*]}; mappings ${SERIES_MAPS[*]})" \
    "$(ok [ "$n" -ge 2 -a $((last - first)) -le "$SOAK_RSS_GROWTH" ])"
}

# The soak on the release build under valgrind's memcheck: no invalid access, no use of an
# uninitialised value, and no block lost (the report comes as the process ends by SIGTERM, which
# a sanitizer build does not reach: its leak check runs only on exit).
scSoakMemcheck() {
  command -v valgrind >/dev/null || { echo "stress: valgrind is missing: no memcheck soak" >&2; return 0; }
  local report="$RUN/soak-memcheck/memcheck.txt"
  SANITIZER="" SVC_UNDER=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect "--log-file=$report")
  # On one core, and with the sanitizer builds' share of the peers: memcheck runs one thread at a
  # time whatever the cores, tens of times slower than the release build, and the peers' bounds
  # are the release build's.
  local share=$SANITIZER_SHARE
  SERVER_CORES=${SERVER_CORES%%[,-]*} SCENARIO_SUFFIX=memcheck \
    SOAK_GARBAGE=$((SOAK_GARBAGE * share / 100 + 200)) SOAK_RESETS=$((SOAK_RESETS * share / 100 + 10)) \
    SOAK_SLOW=$((SOAK_SLOW * share / 100 + 20)) SOAK_STALLED=$((SOAK_STALLED * share / 100 + 10)) \
    SOAK_AMPLIFY=$((SOAK_AMPLIFY * share / 100 + 5)) scSoak "$SOAK_MEMCHECK_CYCLES"
  SVC_UNDER=()
  local errors lost
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$report")
  lost=$(grep -E 'definitely lost:|indirectly lost:' "$report" | sed 's/^==[0-9]*== *//' | tr -s ' ' | paste -sd ';' -)
  verdict must "memcheck: no error, no block lost (its report as the process ended)" "${errors:-no} errors; ${lost:-no leak summary}" \
    "$(ok [ "${errors:-1}" = 0 ])"
}
