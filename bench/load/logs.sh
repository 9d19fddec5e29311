# Log checks: line counts, well-formed lines, and write(2) calls per line under strace. Sourced by run.sh.

# The one line each server writes per answered request (wrk sends GET / and no User-Agent);
# bare_epoll writes heartbeatd's line with a fixed time.
logLinePattern() {
  case "$1" in
    heartbeatd | bare-epoll | bare-epoll-lock)
      echo '^time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})" level=info msg="Received a heartbeat query from 127\.0\.0\.1"$'
      ;;
    nginx) echo '^127\.0\.0\.1 - - \[[^]]+\] "GET / HTTP/1\.1" 204 0 "-" "-"$' ;;
  esac
}

# Prints: lines malformed (lines not of the server's one form).
logCount() {
  local server=$1 log=$2 lines malformed
  lines=$(wc -l <"$log")
  malformed=$(LC_ALL=C grep -Evc "$(logLinePattern "$server")" "$log" || true)
  echo "$lines $malformed"
}

# straceWrites HOLDER: a short keep-alive run of heartbeatd under strace; prints
# "log_lines writes_to_stderr" (write and writev calls on descriptor 2).
straceWrites() {
  local holder=$1 trace="$WORK/strace.txt" log="$WORK/heartbeatd-strace.log"
  nsEnterFor "$holder"
  : >"$log"
  "${NSENTER[@]}" strace -f -qq -e trace=write,writev -o "$trace" \
    taskset -c "$SERVER_CORES" "$HEARTBEATD" 2>>"$log" &
  local tracer=$! server=""
  for _ in $(seq 200); do
    server=$(ps -o pid= --ppid "$tracer" | tr -d ' ' || true)
    [ -n "$server" ] && "${NSENTER[@]}" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9000' 2>/dev/null && break
    sleep 0.05
  done
  "${NSENTER[@]}" taskset -c "$CLIENT_CORES" wrk -t 1 -c 4 -d 1s http://127.0.0.1:9000/ >/dev/null 2>&1 || true
  sleep "$SETTLE"
  # Stopping the tracer alone would leave the server running untraced: stop the server, and
  # should the tracer outlive it, nsCleanup ends both.
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$tracer" 2>/dev/null || wait "$tracer" 2>/dev/null || true
  echo "$(wc -l <"$log") $(grep -Ec '^[0-9]+ +writev?\(2,' "$trace" || true)"
}
