# Starting, probing and stopping the servers, each inside its own namespace. Sourced by run.sh.
# Needs HEARTBEATD, SERVER_CORES, SERVER_WORKERS, WORK (the run's temp dir) and netns.sh.

# serverStart NAME HOLDER: starts NAME in HOLDER's namespace on the server cores, waits until it
# accepts, and stores its PID in SERVER_PID. Its log is serverLog NAME.
serverStart() {
  local name=$1 holder=$2
  nsEnterFor "$holder"
  case "$name" in
    heartbeatd)
      : >"$WORK/heartbeatd.log"
      "${NSENTER[@]}" taskset -c "$SERVER_CORES" "$HEARTBEATD" 2>>"$WORK/heartbeatd.log" &
      SERVER_PID=$!
      ;;
    bare-epoll | bare-epoll-lock)
      [ -x "$WORK/bare_epoll" ] || compileTool bare_epoll
      local -a mode=()
      [ "$name" = bare-epoll-lock ] && mode=(lock)
      : >"$WORK/$name.log"
      "${NSENTER[@]}" taskset -c "$SERVER_CORES" "$WORK/bare_epoll" "${mode[@]}" 2>>"$WORK/$name.log" &
      SERVER_PID=$!
      ;;
    nginx)
      mkdir -p "$WORK/nginx"
      : >"$WORK/nginx/access.log"
      "$BENCH_DIR/nginx_conf.sh" "$WORK/nginx" "$SERVER_WORKERS" "$MAX_FD" "$NGINX_CONNECTIONS" \
        "$(cat /proc/sys/net/core/somaxconn)" \
        >"$WORK/nginx/nginx.conf"
      "${NSENTER[@]}" taskset -c "$SERVER_CORES" nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" \
        -c "$WORK/nginx/nginx.conf" 2>>"$WORK/nginx/stderr" &
      SERVER_PID=$!
      ;;
    *) echo "bench: unknown server '$name'" >&2; return 1 ;;
  esac
  serverAwaitReady "$name" "$SERVER_PID"
}

serverCommand() {
  case "$1" in
    heartbeatd) echo "taskset -c $SERVER_CORES ${HEARTBEATD#"$ROOT"/} 2>>heartbeatd.log" ;;
    bare-epoll) echo "taskset -c $SERVER_CORES bare_epoll 2>>bare-epoll.log   (bench/load/bare_epoll.cpp)" ;;
    bare-epoll-lock) echo "taskset -c $SERVER_CORES bare_epoll lock 2>>bare-epoll-lock.log" ;;
    nginx) echo "taskset -c $SERVER_CORES nginx -e error.log -p DIR -c DIR/nginx.conf  (nginx.conf from bench/load/nginx_conf.sh)" ;;
  esac
}

serverLog() {
  case "$1" in
    heartbeatd | bare-epoll | bare-epoll-lock) echo "$WORK/$1.log" ;;
    nginx) echo "$WORK/nginx/access.log" ;;
  esac
}

# Waits (bounded) until the server accepts on 127.0.0.1:9000 and, for nginx, all workers run.
serverAwaitReady() {
  local name=$1 pid=$2 want=1
  [ "$name" = nginx ] && want=$((SERVER_WORKERS + 1))
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || { echo "bench: $name exited at start" >&2; serverDiagnose "$name"; return 1; }
    if "${NSENTER[@]}" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9000' 2>/dev/null &&
      [ "$(serverPids "$pid" | wc -l)" -ge "$want" ]; then
      return 0
    fi
    sleep 0.05
  done
  echo "bench: $name does not accept on 127.0.0.1:9000" >&2
  serverDiagnose "$name"
  return 1
}

serverDiagnose() {
  case "$1" in
    heartbeatd | bare-epoll | bare-epoll-lock) tail -n 5 "$WORK/$1.log" >&2 ;;
    nginx) tail -n 5 "$WORK/nginx/error.log" "$WORK/nginx/stderr" >&2 2>/dev/null ;;
  esac
}

# The server's process and its children (nginx: master and workers).
serverPids() {
  ps -o pid= -p "$1" --ppid "$1"
}

# Resident set size in KiB, summed over the server's processes.
serverRssKib() {
  ps -o rss= -p "$1" --ppid "$1" | awk '{ s += $1 } END { print s + 0 }'
}

# Threads, summed over the server's processes.
serverThreads() {
  ps -o nlwp= -p "$1" --ppid "$1" | awk '{ s += $1 } END { print s + 0 }'
}

# Stops the server by its PID (bounded wait), then any child it left behind.
serverStop() {
  local pid=$1 children
  children=$(ps -o pid= --ppid "$pid" || true)
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local child
  for child in $children; do
    [ "$(ps -o comm= -p "$child")" = nginx ] && kill -KILL "$child" 2>/dev/null
  done
  return 0
}
