# wget against the service: two URLs on one kept connection, a POST, and a 204 that wget saves as
# an empty file without waiting for a body; one line per query.
source "$(dirname "$0")/lib.sh"
skipUnless wget
startService

cd "$WORK"
timeout 20 wget -S -T 5 -t 1 -O got http://localhost:9000/ http://localhost:9000/a 2>wget.log ||
  fail "wget: $(cat wget.log)"
[ "$(grep -c 'HTTP/1.1 204 No Content' wget.log)" -eq 2 ] || fail "wget: $(cat wget.log)"
# Where the hosts file names ::1 for localhost too, wget tries it first and is refused (the service
# listens on localhost's first IPv4 address alone): only the connects that succeeded count.
[ "$(grep -c '^Connecting to.*connected\.$' wget.log)" -eq 1 ] || fail "wget did not reuse its connection: $(cat wget.log)"
grep -q '^Reusing existing connection' wget.log || fail "wget did not reuse its connection"
[ ! -s got ] || fail "wget saved a body"
timeout 20 wget -q -T 5 -t 1 -O got --post-data 'beat=1' http://localhost:9000/ || fail "wget POST"
expectQueryLines 3
