# wrk against the service for one second on four kept connections: every reply a 2xx that ends at
# its head (no socket errors, no time-outs), and exactly one line per request the service answered.
source "$(dirname "$0")/lib.sh"
skipUnless wrk
startService
idleDescriptors=$(serviceDescriptors)

out=$(timeout 20 wrk -t 1 -c 4 -d 1s --timeout 2s http://127.0.0.1:9000/ 2>&1) || fail "wrk: $out"
grep -Eq 'Non-2xx|Socket errors' <<<"$out" && fail "wrk: $out"
counted=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' <<<"$out")
[ "${counted:-0}" -gt 0 ] || fail "wrk made no request: $out"

# wrk counts the replies it read before it stopped; the service may have answered a request on
# each connection that wrk no longer read. A line is written while its connection is open: once
# the service has given back every connection of wrk's, no line can follow.
expectServiceDescriptors "$idleDescriptors"
lines=$(serviceLines)
if [ "$lines" -lt "$counted" ] || [ "$lines" -gt $((counted + 4)) ]; then
  fail "$lines log lines for the $counted requests wrk counted"
fi
expectQueryLines "$lines"
