# The monitoring plugins' check_http and check_tcp against the service, as a monitoring host polls
# it: every check OK (exit 0) with the status line it expects, a redirect followed, a refused
# Expect seen as its 417; one line per query that reached the handler.
source "$(dirname "$0")/lib.sh"
plugins=/usr/lib/nagios/plugins
[ -x "$plugins/check_http" ] || { echo "SKIP: the monitoring plugins are not installed" >&2; exit 77; }
startService
queries=0

# pass QUERIES PLUGIN ARGS...: the plugin's check passes, and QUERIES of its requests reach the
# handler.
pass() {
  local reaching=$1 plugin=$2 out
  shift 2
  out=$(timeout 20 "$plugins/$plugin" -p 9000 -t 5 "$@") || fail "$plugin $*: $out"
  queries=$((queries + reaching))
}

pass 1 check_http -H localhost -e 'HTTP/1.1 204 No Content' -d 'Date: '
pass 1 check_http -I 127.0.0.1 -e 'HTTP/1.0 204 No Content' -j HEAD
pass 1 check_http -H localhost -e 'HTTP/1.1 204 No Content' -P beat=1
pass 1 check_http -H localhost -u '//health?x=1' -f follow
pass 0 check_http -H localhost -k 'Expect: 200-ok' -e 'HTTP/1.1 417 Expectation Failed'
pass 0 check_tcp -H 127.0.0.1
pass 1 check_tcp -H 127.0.0.1 -s $'GET / HTTP/1.0\r\n\r\n' -e 'HTTP/1.0 204 No Content'
expectQueryLines "$queries"
