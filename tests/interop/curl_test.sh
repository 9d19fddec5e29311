# curl against the service: each form of request answered 204 with no body, kept connections
# reused (after a body and a chunked upload too), 100-continue answered at once, the replies that
# close with their exact status lines, and one line per query.
source "$(dirname "$0")/lib.sh"
skipUnless curl
startService
queries=0

# One invocation, three URLs: the second and third ride the first one's connection.
got=$(curl -sS -m 5 -w '%{http_code} %{num_connects} %{size_download}\n' -o /dev/null -o /dev/null \
  -o /dev/null http://localhost:9000/ http://localhost:9000/a http://localhost:9000/b?c)
[ "$got" = $'204 1 0\n204 0 0\n204 0 0' ] || fail "kept-alive GETs: $got"
queries=$((queries + 3))

for form in "-X POST -d x=1" "-I" "-0" "-X DELETE" "--keepalive-time 1 -X PUT -d {}"; do
  # shellcheck disable=SC2086 # the form is several words
  got=$(curl -sS -m 5 $form -o /dev/null -w '%{http_code} %{size_download}' http://localhost:9000/)
  [ "$got" = "204 0" ] || fail "curl $form: $got"
  queries=$((queries + 1))
done

# Bodies the service drains keep the connection for the next URL: a form, a file sent chunked,
# HTTP/1.0 with keep-alive, and an offer to upgrade to HTTP/2, which the service ignores;
# "Connection: close" and plain HTTP/1.0 take a new one each time.
head -c 200000 /dev/zero | tr '\0' 'b' >"$WORK/body"
for form in "-d @$WORK/body" "-H Transfer-Encoding:chunked --data-binary @$WORK/body" \
  "-0 -H Connection:keep-alive -d @$WORK/body" "-0 -H Connection:keep-alive -I" \
  "--http2 -d @$WORK/body"; do
  # shellcheck disable=SC2086 # the form is several words
  got=$(curl -sS -m 5 $form -w '%{http_code} %{num_connects}\n' -o /dev/null -o /dev/null \
    http://localhost:9000/ http://localhost:9000/x)
  [ "$got" = $'204 1\n204 0' ] || fail "curl $form twice: $got"
  queries=$((queries + 2))
done
for form in "-H Connection:close" "-0" "-H Connection:close -d @$WORK/body"; do
  # shellcheck disable=SC2086 # the form is several words
  got=$(curl -sS -m 5 $form -w '%{http_code} %{num_connects}\n' -o /dev/null -o /dev/null \
    http://localhost:9000/ http://localhost:9000/x)
  [ "$got" = $'204 1\n204 1' ] || fail "curl $form twice: $got"
  queries=$((queries + 2))
done

# curl asks "Expect: 100-continue" for a body over 1 MiB, or when told to; the service answers at
# once, without an interim 100, and closes: curl must not wait out its expect timeout (10 s, past
# -m 3), whether the body is over the drain limit or within it.
head -c 2000000 /dev/zero >"$WORK/big"
for form in "--data-binary @$WORK/big" "-H Expect:100-continue --data-binary @$WORK/body"; do
  # shellcheck disable=SC2086 # the form is several words
  got=$(curl -sS -m 3 --expect100-timeout 10 $form -D "$WORK/head" \
    -w '%{http_code} %{num_connects}\n' -o /dev/null -o /dev/null http://localhost:9000/ \
    http://localhost:9000/x) || fail "curl $form: exit status $?"
  [ "$got" = $'204 1\n204 1' ] || fail "curl $form: $got"
  grep -q '^HTTP/1.1 100' "$WORK/head" && fail "curl $form: an interim 100 was sent"
  queries=$((queries + 2))
done

# Several transfers at once, each on a connection of its own or a reused one.
got=$(curl -sS -m 5 --parallel --parallel-max 3 -w '%{http_code}\n' -o /dev/null -o /dev/null \
  -o /dev/null -o /dev/null -o /dev/null 'http://localhost:9000/[1-5]' 2>/dev/null)
[ "$got" = $'204\n204\n204\n204\n204' ] || fail "parallel GETs: $got"
queries=$((queries + 5))

# The replies that close reach curl as their exact status line, then the close.
while IFS='|' read -r form status; do
  # shellcheck disable=SC2086 # the form is several words
  curl -sS -m 5 $form -D "$WORK/head" -o /dev/null http://localhost:9000/ ||
    fail "curl $form: exit $?"
  got=$(head -1 "$WORK/head" | tr -d '\r')
  [ "$got" = "$status" ] || fail "curl $form: $got"
  grep -qi '^Connection: close' "$WORK/head" || fail "curl $form: no Connection: close"
done <<'CASES'
-H Host:|HTTP/1.1 400 Bad Request: missing required Host header
-H Expect:200-ok|HTTP/1.1 417 Expectation Failed
-H Transfer-Encoding:gzip|HTTP/1.1 501 Not Implemented
CASES

# An HTTP/2 client with prior knowledge cannot read the HTTP/1.1 400 that refuses its preface;
# it must fail at once, not wait (curl's exit 28 is its time limit).
curl -sS -m 3 --http2-prior-knowledge -o /dev/null http://localhost:9000/ 2>/dev/null &&
  fail "HTTP/2 prior knowledge got an answer"
status=$?
[ "$status" -ne 28 ] || fail "HTTP/2 prior knowledge waited for its time limit"

expectQueryLines "$queries"
