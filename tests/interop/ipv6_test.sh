# With a hosts file (private to this test's mount namespace) that gives localhost only ::1, the
# service listens on [::1]:9000 alone: curl reaches it by the bracketed literal and by name, the
# IPv4 loopback is refused, and each line names ::1.
source "$(dirname "$0")/lib.sh"
skipUnless curl
skipUnless unshare

printf '::1 localhost\n' >"$WORK/hosts"
# shellcheck disable=SC2016 # the inner shell expands its own arguments
unshare -m sh -c 'mount --bind "$1" /etc/hosts && exec "$2"' sh "$WORK/hosts" "$HEARTBEATD" \
  2>"$WORK/heartbeatd.log" &
started $!
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/::1/9000) 2>/dev/null && break
  sleep 0.05
done

got=$(curl -sS -m 5 -g -w '%{http_code} %{num_connects}\n' -o /dev/null -o /dev/null \
  'http://[::1]:9000/' 'http://[::1]:9000/a') || fail "curl [::1]: exit $?"
[ "$got" = $'204 1\n204 0' ] || fail "curl [::1]: $got"
got=$(curl -sS -m 5 -w '%{http_code}' -o /dev/null http://localhost:9000/) || fail "curl localhost"
[ "$got" = 204 ] || fail "curl localhost: $got"
curl -s -m 5 -o /dev/null http://127.0.0.1:9000/ && fail "127.0.0.1:9000 is served too"
expectQueryLines 3 ::1
