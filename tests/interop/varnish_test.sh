# varnish in front of the service, passing every request on (nothing cached): its backend
# connections are reused across clients, each client gets the reply of its own request, its
# fetches never fail, its health probe expects and gets the 204, and the backend connections it
# lets go idle and then closes leave no descriptor behind.
source "$(dirname "$0")/lib.sh"
skipUnless varnishd
skipUnless varnishstat
skipUnless curl
startService
idleDescriptors=$(serviceDescriptors)

# Starts varnishd on port 8080 with the backend definition given, every request passed on; idle
# backend connections are closed after a second.
startVarnish() {
  cat >"$WORK/default.vcl" <<VCL
vcl 4.1;
backend default {
  .host = "127.0.0.1";
  .port = "9000";
  $1
}
sub vcl_recv { return (pass); }
VCL
  rm -rf "$WORK/varnish"
  varnishd -F -j none -a 127.0.0.1:8080 -T none -n "$WORK/varnish" -f "$WORK/default.vcl" \
    -s malloc,16m -p backend_idle_timeout=1 >>"$WORK/varnish.log" 2>&1 &
  VARNISH_PID=$!
  started $VARNISH_PID
  waitForPort 8080
}

stopVarnish() {
  kill "$VARNISH_PID"
  wait "$VARNISH_PID" || true
}

# One counter of varnish's statistics.
varnishCounter() { varnishstat -n "$WORK/varnish" -1 -f "$1" | awk '{ print $2 }'; }

startVarnish ""

# Five requests from one client, then five more from another, over one backend connection.
for client in 1 2; do
  got=$(curl -sS -m 5 -w '%{http_code} %{size_download}\n' -o /dev/null -o /dev/null -o /dev/null \
    -o /dev/null -o /dev/null http://127.0.0.1:8080/a http://127.0.0.1:8080/b \
    "http://127.0.0.1:8080/c?d" http://127.0.0.1:8080/e/ http://127.0.0.1:8080/f)
  [ "$got" = "$(printf '204 0\n%.0s' 1 2 3 4 5)" ] || fail "client $client through varnish: $got"
done
got=$(varnishCounter MAIN.backend_conn)
[ "$got" = 1 ] || fail "10 requests through varnish opened $got backend connections"
expectQueryLines 10

# Bodies varnish passes on, each request followed on the same client connection by a GET that
# closes it: the statuses in order, and how many lines the service logs.
H='Host: h\r\n'
THEN='GET /then HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n'
CASES=(
  "a length|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\n\r\nabc$THEN|204 204 +2"
  "chunked|POST / HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n$THEN|204 204 +2"
  "chunked at 1.0|POST / HTTP/1.0\r\n${H}Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n$THEN|204 204 +2"
  "100-continue|POST / HTTP/1.1\r\n${H}Content-Length: 3\r\nExpect: 100-continue\r\n\r\nabc$THEN|204 204 +2"
  "a body on a GET|GET / HTTP/1.1\r\n${H}Content-Length: 3\r\n\r\nabc$THEN|204 204 +2"
  "pipelined|GET /1 HTTP/1.1\r\n$H\r\nGET //2 HTTP/1.1\r\n$H\r\nHEAD /3 HTTP/1.1\r\n$H\r\n$THEN|204 301 204 204 +3"
)
for row in "${CASES[@]}"; do
  IFS='|' read -r name request expected <<<"$row"
  got=$(exchangeOutcome 8080 "$request")
  [ "$got" = "$expected" ] || fail "$name through varnish: $got, not $expected"
done

# Clients in parallel over the reused backend connections, then a brief bounded load.
expectOwnReplies http://127.0.0.1:8080
expectLoadServed http://127.0.0.1:8080

for counter in MAIN.backend_fail MAIN.fetch_failed; do
  got=$(varnishCounter $counter)
  [ "$got" = 0 ] || fail "varnish counts $counter $got"
done

# varnish closes its idle backend connections after a second; the service lets each go.
expectServiceDescriptors "$idleDescriptors"
stopVarnish

# A health probe that expects the 204 finds the backend healthy: its last three probes passed.
startVarnish '.probe = {
    .request = "GET / HTTP/1.1" "Host: h" "Connection: close";
    .expected_response = 204;
    .interval = 50ms;
    .window = 3;
    .threshold = 3;
  }'
for _ in $(seq 100); do
  got=$(varnishCounter VBE.boot.default.happy)
  [ $((got & 7)) -eq 7 ] && break
  sleep 0.05
done
[ $((got & 7)) -eq 7 ] || fail "varnish's probe is not happy: $got"
stopVarnish
# Once every connection is gone no probe can still be logged: each line is a query's.
expectServiceDescriptors "$idleDescriptors"
expectQueryLines "$(serviceLines)"
