# nginx in front of the service: its default HTTP/1.0 upstream that closes after each request, and
# kept upstream connections that its clients share. Each client gets the reply of its own request,
# error replies keep their status and spoil no later request, and upstream connections that nginx
# lets go idle and then closes leave no descriptor behind in the service.
source "$(dirname "$0")/lib.sh"
skipUnless nginx
skipUnless curl
skipUnless ss
startService
idleDescriptors=$(serviceDescriptors)

PROXY=http://127.0.0.1:8080
cat >"$WORK/nginx.conf" <<CONF
# Inside its namespace the test runs as (mapped) root, and nginx stays so.
user root root;
daemon off;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  log_format statuses '\$status \$upstream_status \$request_uri';
  access_log $WORK/access.log statuses;
  client_body_temp_path $WORK/client_body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  # Room for a head over the service's limit, so that the 431 is the service's.
  large_client_header_buffers 4 2m;
  client_max_body_size 1m;

  upstream kept {
    server 127.0.0.1:9000;
    keepalive 8;
    keepalive_timeout 1s;
  }
  upstream kept10 {
    server 127.0.0.1:9000;
    keepalive 8;
    keepalive_timeout 1s;
  }
  server {
    listen 127.0.0.1:8080;
    location /closed/ {
      proxy_pass http://127.0.0.1:9000;
    }
    location /kept10/ {
      proxy_pass http://kept10;
      proxy_set_header Connection keep-alive;
    }
    location /streamed/ {
      proxy_pass http://kept;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
    }
    location / {
      proxy_pass http://kept;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!
started $NGINX_PID
waitForPort 8080

# Each request gets the 204 with no body, over a connection of its own or over the one kept. nginx
# keeps no HTTP/1.0 upstream connection, even one asking for keep-alive and answered so: there too
# each request opens its own.
for upstream in closed:5 kept:1 kept10:5; do
  opened=$(serviceConnections)
  prefix=/${upstream%:*}
  [ "$prefix" = /kept ] && prefix=
  got=$(curl -sS -m 5 -w '%{http_code} %{size_download}\n' -o /dev/null -o /dev/null -o /dev/null \
    -o /dev/null -o /dev/null "$PROXY$prefix/a" "$PROXY$prefix/b" "$PROXY$prefix/c?d" \
    "$PROXY$prefix/e/" "$PROXY$prefix/f")
  [ "$got" = "$(printf '204 0\n%.0s' 1 2 3 4 5)" ] || fail "through the ${upstream%:*} upstream: $got"
  opened=$(($(serviceConnections) - opened))
  [ "$opened" -eq "${upstream#*:}" ] ||
    fail "5 requests through the ${upstream%:*} upstream opened $opened connections"
done
queries=15
expectQueryLines $queries

# Clients in parallel over the kept connections.
expectOwnReplies "$PROXY"
queries=$((queries + 100))

# Requests pipelined to nginx in one write, among them a HEAD with a body (the service's 400) and a
# chunked body with an extension: the replies come in order, each with its own status.
got=$({
  requestOf "GET /a HTTP/1.1" "Host: h"
  requestOf "HEAD /h HTTP/1.1" "Host: h" "Content-Length: 5"
  printf hello
  requestOf "GET //b HTTP/1.1" "Host: h"
  requestOf "POST /c HTTP/1.1" "Host: h" "Transfer-Encoding: chunked"
  printf '5;ext=1\r\nhello\r\n0\r\n\r\n'
  requestOf "GET /d HTTP/1.1" "Host: h" "Connection: close"
} | rawExchange 8080 | tr -d '\r' | grep -aE '^HTTP/|^Location:' | cut -d' ' -f1,2 | tr '\n' ' ')
[ "$got" = "HTTP/1.1 204 HTTP/1.1 400 HTTP/1.1 301 Location: /b HTTP/1.1 204 HTTP/1.1 204 " ] ||
  fail "pipelined through nginx: $got"
queries=$((queries + 3))
expectQueryLines $queries

# A head over the service's limit keeps its 431; the service's close spoils no later request.
got=$({
  printf 'GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Big: '
  head -c 1100000 /dev/zero | tr '\0' a
  printf '\r\n\r\n'
} | rawExchange 8080 | head -1 | tr -d '\r')
[ "$got" = "HTTP/1.1 431 Request Header Fields Too Large" ] || fail "a head too large: $got"

# Bodies of every size, over the kept connections, which the service drains (or, over its drain
# limit, answers at once and closes after), and over the closing HTTP/1.0 upstream, where the
# reply goes out before the body: nginx sends the whole request before it reads a reply, and a
# close that resets what it still sends would cost it the reply (a 502). Lines of words: a body
# left unread would be a malformed request to the service.
yes 'a line of the body' | head -c 1000 >"$WORK/small" || true
yes 'a line of the body' | head -c 200000 >"$WORK/medium" || true
yes 'a line of the body' | head -c 300000 >"$WORK/large" || true
for form in "-d @$WORK/small" "-d @$WORK/medium" "-d @$WORK/large" \
  "-H Transfer-Encoding:chunked -d @$WORK/medium" "-X GET -d @$WORK/medium" \
  "-H Expect:100-continue -d @$WORK/large"; do
  for path in /p /streamed/p /closed/p; do
    # shellcheck disable=SC2086 # the form is several words
    got=$(curl -sS -m 5 $form -o /dev/null -w '%{http_code} %{size_download}' "$PROXY$path")
    [ "$got" = "204 0" ] || fail "curl $form to $path: $got"
  done
done
queries=$((queries + 18))
# The same bodies behind a head the service rejects keep its 400 at the client.
for body in "$WORK/medium" "$WORK/large"; do
  for path in /p /streamed/p /closed/p; do
    got=$(curl -sS -m 5 -H $'X-Bad: a\001b' -d "@$body" -o /dev/null -w '%{http_code}' "$PROXY$path")
    [ "$got" = 400 ] || fail "a rejected head with the body $body to $path: $got"
  done
done
got=$(curl -sS -m 5 -w '%{http_code} ' -o /dev/null -o /dev/null -o /dev/null \
  "$PROXY/after" "$PROXY/after" "$PROXY/after")
[ "$got" = "204 204 204 " ] || fail "after bodies and errors: $got"
queries=$((queries + 3))
expectQueryLines $queries

# A brief bounded load over the kept connections.
expectLoadServed "$PROXY"

# nginx closes its idle upstream connections after a second; the service lets each go.
expectServiceDescriptors "$idleDescriptors"

# Every status the clients saw is the service's own: no 502 or 504 of nginx's. nginx writes a
# request's line after its reply has gone, so the log is read once nginx has ended.
kill "$NGINX_PID"
wait "$NGINX_PID" || true
bad=$(awk '$1 != $2' "$WORK/access.log")
[ -z "$bad" ] || fail "nginx answered otherwise than the service: $(echo "$bad" | head -3)"
