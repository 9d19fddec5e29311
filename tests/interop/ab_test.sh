# ApacheBench against the service. With -k it speaks HTTP/1.0 keep-alive: it keeps a connection
# only for a reply that says "Connection: keep-alive", and ends a reply without Content-Length at
# its head, so every request must come back kept, for GET, HEAD and a POST body alike. Without -k,
# a connection per request.
source "$(dirname "$0")/lib.sh"
skipUnless ab
startService

# Runs ab bounded (-s: seconds per reply); checks every request completed as a 2xx, none failed,
# and `kept` of them on kept connections.
runAb() {
  local requests=$1 kept=$2 out
  shift 2
  out=$(timeout 20 ab -q -s 5 -n "$requests" -c 4 "$@" http://127.0.0.1:9000/ 2>&1) ||
    fail "ab $*: $out"
  grep -q "^Complete requests: *$requests$" <<<"$out" || fail "ab $*: $(grep -i complete <<<"$out")"
  grep -q "^Failed requests: *0$" <<<"$out" || fail "ab $*: $(grep -i failed <<<"$out")"
  grep -q "^Non-2xx responses" <<<"$out" && fail "ab $*: $(grep -i non-2xx <<<"$out")"
  if [ "$kept" -gt 0 ]; then
    grep -q "^Keep-Alive requests: *$kept$" <<<"$out" || fail "ab $*: $(grep -i keep <<<"$out")"
  fi
}

head -c 5000 /dev/zero >"$WORK/body"
runAb 400 400 -k
runAb 100 100 -k -i
runAb 100 100 -k -p "$WORK/body" -T application/octet-stream
runAb 100 0
expectQueryLines 700
