# Waiting until a freshly started heartbeatd has given back the connection that found it listening.
# Sourced by the interop tests and the stress suite.

# awaitProbeGivenBack PID TRIES [PREFIX...]: the port listens before the service's loops are set
# up, and the connection by which a starter saw it listen is the service's to accept and close.
# Returns 0 once no service end of a connection to 9000 is open or waiting to close and the
# listener is the service's only socket, so that its descriptors can be counted at rest; 1 after
# TRIES looks 20 ms apart. PREFIX runs `ss` in the service's network namespace.
awaitProbeGivenBack() {
  local pid=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    [ -z "$("$@" ss -Htan state established state close-wait '( sport = :9000 )')" ] &&
      [ "$(find "/proc/$pid/fd" -lname 'socket:*' | wc -l)" -eq 1 ] && return 0
    sleep 0.02
  done
  return 1
}
