# Reads the output of `wrk --latency`; prints: requests req/s p50_us p99_us socket_errors non_2xx.
function micros(v) {
  if (v ~ /us$/) return v + 0
  if (v ~ /ms$/) return v * 1000
  if (v ~ /m$/) return v * 60000000
  if (v ~ /s$/) return v * 1000000
  return v + 0
}
/^ +50% / { p50 = micros($2) }
/^ +99% / { p99 = micros($2) }
/ requests in / { requests = $1 }
/^Requests\/sec:/ { rps = $2 }
/Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
/Non-2xx or 3xx responses:/ { non2xx = $NF }
END { printf "%d %.0f %.0f %.0f %d %d\n", requests, rps, p50, p99, errors, non2xx }
