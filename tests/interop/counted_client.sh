# Sourced by the tests of client programs that print how many queries they made (after lib.sh).
# expectCountedClient COUNT COMMAND...: starts the service, runs the client bounded to 30 s, and
# checks it made COUNT queries and the service logged one line for each.
expectCountedClient() {
  local count=$1 made
  shift
  skipUnless "$1"
  startService
  made=$(timeout 30 "$@") || fail "$*: exit status $?"
  [ "$made" = "$count" ] || fail "$*: made ${made:-no} queries, not $count"
  expectQueryLines "$count"
}
