# haproxy in front of the service: in mode http with server connections reused across clients,
# with option httpclose and option http-server-close, and in mode tcp. Each client gets the reply
# of its own request whatever framing it sent, haproxy sees no bad response, and its health checks
# find the server up and leave no descriptor behind.
source "$(dirname "$0")/lib.sh"
skipUnless haproxy
skipUnless curl
skipUnless ss
startService
idleDescriptors=$(serviceDescriptors)

# Starts haproxy with the proxies of standard input beside its statistics page on port 8190.
startHaproxy() {
  {
    cat <<CONF
defaults
  mode http
  timeout connect 5s
  timeout check 5s
  timeout client 10s
  timeout server 10s
listen stats
  bind 127.0.0.1:8190
  stats enable
  stats uri /stats
CONF
    cat
  } >"$WORK/haproxy.cfg"
  haproxy -f "$WORK/haproxy.cfg" -db 2>>"$WORK/haproxy.log" &
  HAPROXY_PID=$!
  started $HAPROXY_PID
  waitForPort 8190
}

stopHaproxy() {
  kill "$HAPROXY_PID"
  wait "$HAPROXY_PID" || true
}

startHaproxy <<CONF
listen reused
  bind 127.0.0.1:8181
  http-reuse always
  server s1 127.0.0.1:9000
listen closing
  bind 127.0.0.1:8182
  option httpclose
  server s1 127.0.0.1:9000
listen server-closing
  bind 127.0.0.1:8183
  option http-server-close
  server s1 127.0.0.1:9000
listen tcp
  bind 127.0.0.1:8185
  mode tcp
  server s1 127.0.0.1:9000
CONF

# One field of haproxy's statistics: haproxyStat PROXY SERVER FIELD.
haproxyStat() {
  curl -sS -m 5 'http://127.0.0.1:8190/stats;csv' | awk -F, -v px="$1" -v sv="$2" -v name="$3" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) field = i }
    $1 == px && $2 == sv { print $field }'
}

# Five requests from one client, then five more from another: how many connections each mode
# opens to the service, in haproxy's own count (a reused one serves both clients). A count of
# the kernel's would miss those that haproxy ends with a reset.
for mode in reused:8181:1 closing:8182:10 server-closing:8183:10 tcp:8185:2; do
  port=${mode#*:}
  port=${port%:*}
  for client in 1 2; do
    got=$(curl -sS -m 5 -w '%{http_code} %{size_download}\n' -o /dev/null -o /dev/null \
      -o /dev/null -o /dev/null -o /dev/null "http://127.0.0.1:$port/a" \
      "http://127.0.0.1:$port/b" "http://127.0.0.1:$port/c?d" "http://127.0.0.1:$port/e/" \
      "http://127.0.0.1:$port/f")
    [ "$got" = "$(printf '204 0\n%.0s' 1 2 3 4 5)" ] || fail "client $client through ${mode%%:*}: $got"
  done
  opened=$(haproxyStat "${mode%%:*}" s1 connect)
  [ "$opened" -eq "${mode##*:}" ] || fail "10 requests through ${mode%%:*} opened $opened connections"
done
expectQueryLines 40

# Framings a proxy may pass on in a form the service reads otherwise, each request followed on the
# same client connection by a GET that closes it. Each row: a name, the request, then what the
# client sees through mode http with reuse and through mode tcp: the statuses in order and how
# many lines the service logs. In mode http haproxy frames what it forwards itself (and answers
# some forms itself); in mode tcp the service reads the client's own bytes.
H='Host: h\r\n'
THEN='GET /then HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n'
CASES=(
  "plain|GET / HTTP/1.1\r\n$H\r\n$THEN|204 204 +2|204 204 +2"
  "Content-Length and chunked|POST / HTTP/1.1\r\n${H}Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n$THEN|204 +1|204 +1"
  "chunked with spaces|POST / HTTP/1.1\r\n${H}Transfer-Encoding:   chunked  \r\n\r\n0\r\n\r\n$THEN|204 204 +2|204 204 +2"
  "chunked after a tab|POST / HTTP/1.1\r\n${H}Transfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n$THEN|204 204 +2|204 204 +2"
  "CHUNKED|POST / HTTP/1.1\r\n${H}Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n$THEN|204 204 +2|204 204 +2"
  "identity, chunked|POST / HTTP/1.1\r\n${H}Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n$THEN|422 +0|501 +0"
  "two chunked lines|POST / HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n$THEN|400 +0|501 +0"
  "chunked at 1.0|POST / HTTP/1.0\r\n${H}Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n$THEN|204 +1|204 +1"
  "chunked at 1.0 with a length|POST / HTTP/1.0\r\n${H}Transfer-Encoding: chunked\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n$THEN|204 +1|204 +1"
  "equal lengths|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc$THEN|204 204 +2|204 204 +2"
  "different lengths|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd$THEN|400 +0|400 +0"
  "a list of lengths|POST / HTTP/1.1\r\n${H}Content-Length: 3, 3\r\n\r\nabc$THEN|204 204 +2|400 +0"
  "a signed length|POST / HTTP/1.1\r\n${H}Content-Length: +3\r\n\r\nabc$THEN|400 +0|400 +0"
  "a chunk extension|POST / HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\n\r\n$THEN|204 204 +2|204 204 +2"
  "bare line feeds in chunks|POST / HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n$THEN|204 204 +2|204 204 +2"
  "a trailer|POST / HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n$THEN|204 204 +2|204 204 +2"
  "100-continue|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\nExpect: 100-continue\r\n\r\nabc$THEN|204 204 +2|204 +1"
  "another expectation|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\nExpect: 200-ok\r\n\r\nabc$THEN|417 204 +1|417 +0"
  "a body on a GET|GET / HTTP/1.1\r\n${H}Content-Length: 3\r\n\r\nabc$THEN|204 204 +2|204 204 +2"
  "a body on a HEAD|HEAD / HTTP/1.1\r\n${H}Content-Length: 3\r\n\r\nabc$THEN|400 204 +1|400 +0"
  "an empty body on a HEAD|HEAD / HTTP/1.1\r\n${H}Content-Length: 0\r\n\r\n$THEN|204 204 +2|204 204 +2"
  "line breaks after a POST|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\n\r\nabc\r\n$THEN|204 204 +2|204 204 +2"
  "a control byte in a value|GET / HTTP/1.1\r\n${H}X-A: a\001b\r\n\r\n$THEN|400 +0|400 +0"
  "no Host|GET / HTTP/1.1\r\n\r\n$THEN|400 +0|400 +0"
  "two Hosts|GET / HTTP/1.1\r\n$H$H\r\n$THEN|204 204 +2|400 +0"
  "a malformed Host|GET / HTTP/1.1\r\nHost: a b\r\n\r\n$THEN|400 +0|400 +0"
  "HTTP/2.0|GET / HTTP/2.0\r\n$H\r\n$THEN|204 204 +2|505 +0"
  "gzip|POST / HTTP/1.1\r\n${H}Transfer-Encoding: gzip\r\n\r\n$THEN|400 +0|501 +0"
  "OPTIONS *|OPTIONS * HTTP/1.1\r\n$H\r\n$THEN|200 204 +1|200 204 +1"
  "CONNECT to an authority|CONNECT h:443 HTTP/1.1\r\n$H\r\n$THEN|404 204 +1|404 204 +1"
  "pipelined|GET /1 HTTP/1.1\r\n$H\r\nGET //2 HTTP/1.1\r\n$H\r\nHEAD /3 HTTP/1.1\r\n$H\r\n$THEN|204 301 204 204 +3|204 301 204 204 +3"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name request httpExpected tcpExpected <<<"$row"
  got=$(exchangeOutcome 8181 "$request")
  [ "$got" = "$httpExpected" ] || fail "$name through mode http: $got, not $httpExpected"
  got=$(exchangeOutcome 8185 "$request")
  [ "$got" = "$tcpExpected" ] || fail "$name through mode tcp: $got, not $tcpExpected"
done

# Clients in parallel over the reused connections, then a brief bounded load.
expectOwnReplies http://127.0.0.1:8181
expectLoadServed http://127.0.0.1:8181

# haproxy found nothing wrong with any response of the service's.
for field in eresp hrsp_5xx srv_abrt; do
  got=$(haproxyStat reused s1 $field)
  [ "$got" = 0 ] || fail "haproxy counts $field $got for the service"
done

# The connections haproxy kept end with it, and the service lets each go.
stopHaproxy
expectServiceDescriptors "$idleDescriptors"

# Health checks, with haproxy's own HTTP/1.0 request and with an HTTP/1.1 one: the server is seen
# up, each check having got the 204 it expects; the checks' connections leave nothing behind.
startHaproxy <<CONF
listen http10
  bind 127.0.0.1:8181
  option httpchk
  http-check send meth GET uri /
  http-check expect status 204
  server s1 127.0.0.1:9000 check inter 50ms
listen http11
  bind 127.0.0.1:8182
  option httpchk
  http-check send meth GET uri / ver HTTP/1.1 hdr Host h
  http-check expect status 204
  server s1 127.0.0.1:9000 check inter 50ms
CONF
for check in http10 http11; do
  for _ in $(seq 100); do
    got="$(haproxyStat $check s1 status) $(haproxyStat $check s1 check_status)"
    got="$got $(haproxyStat $check s1 check_code)"
    [ "$got" = "UP L7OK 204" ] && break
    sleep 0.05
  done
  [ "$got" = "UP L7OK 204" ] || fail "the $check health check sees $got"
done
stopHaproxy
# Once every connection is gone no check can still be logged: each line is a query's.
expectServiceDescriptors "$idleDescriptors"
expectQueryLines "$(serviceLines)"
