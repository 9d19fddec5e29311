# Core sets: the server's and the client's, disjoint where the machine has two cores or more. Sourced by run.sh.

# The CPUs this process may run on, one per line.
allowedCpus() {
  local list part
  list=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  for part in ${list//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# A third of the CPUs for the server (1 to 4), up to twice as many of the rest for wrk.
serverShare() {
  local n=$1 s
  s=$((n / 3))
  [ "$s" -ge 1 ] || s=1
  [ "$s" -le 4 ] || s=4
  echo "$s"
}

defaultServerCores() {
  local -a cpus
  mapfile -t cpus < <(allowedCpus)
  local s
  s=$(serverShare "${#cpus[@]}")
  local IFS=,
  echo "${cpus[*]:0:s}"
}

defaultClientCores() {
  local -a cpus
  mapfile -t cpus < <(allowedCpus)
  local n=${#cpus[@]} s c
  s=$(serverShare "$n")
  c=$((n - s))
  [ "$c" -le $((2 * s)) ] || c=$((2 * s))
  local IFS=,
  if [ "$c" -ge 1 ]; then echo "${cpus[*]:s:c}"; else echo "${cpus[*]:0:1}"; fi
}

# The number of CPUs in a taskset list such as "0-3,8".
coreCount() {
  local part count=0
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then count=$((count + ${part#*-} - ${part%-*} + 1)); else count=$((count + 1)); fi
  done
  echo "$count"
}
