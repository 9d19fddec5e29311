# Turns the run's rows into the result table (markdown) and the chart's data files.
# Input files: runs.tsv (server scenario round requests rps p50_us p99_us errors non2xx loglines
# malformed inflight), then memory.tsv (server held rss_kib), then storm.tsv (server scenario round
# first_max_us first_p99_us).
# Variables: A, B (the two servers compared; B may be empty), ceilings (the servers after them,
# space-separated: the ceilings A and B are measured against, in a table of their own),
# scenarios (space-separated, in order; a storm-N followed by storm-N-warm), straceLines,
# straceWrites (may be empty), datadir (where throughput.dat and memory.dat go). Every ratio of
# req/s is the median of the rounds' ratios, each of two runs made side by side.

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
# Half the range of the list, relative to its median: " ±12%" (nothing for a single value).
function spread(list, mid,    n, v, i, lo, hi) {
  n = split(list, v, " ")
  if (n < 2 || mid == 0) return ""
  lo = hi = v[1]
  for (i = 2; i <= n; i++) { if (v[i] + 0 < lo + 0) lo = v[i]; if (v[i] + 0 > hi + 0) hi = v[i] }
  return sprintf(" ±%.0f%%", (hi - lo) / 2 / mid * 100)
}
function grouped(x,    s, neg) {
  if (x == "") return "-"
  x = sprintf("%.0f", x); neg = x < 0; if (neg) x = -x
  s = ""
  while (length(x) > 3) { s = "," substr(x, length(x) - 2) s; x = substr(x, 1, length(x) - 3) }
  return (neg ? "-" : "") x s
}
function latency(us) {
  if (us == "") return "-"
  return us >= 1000 ? sprintf("%.2f ms", us / 1000) : sprintf("%.0f us", us)
}
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "" : a / b }
# The ratios of X's req/s to Y's in scenario s, round by round (space-separated): each of two runs
# made side by side, so the host's drift over the whole bench moves both alike.
function roundRatios(X, Y, s,    k, list) {
  list = ""
  for (k = 1; k <= lastRound; k++)
    if ((X, s, k) in roundRps && (Y, s, k) in roundRps && roundRps[Y, s, k] > 0)
      list = list " " roundRps[X, s, k] / roundRps[Y, s, k]
  return list
}
function pairedRatio(X, Y, s) { return median(roundRatios(X, Y, s)) }
function shownList(list,    n, v, i, out) {
  n = split(list, v, " ")
  out = ""
  for (i = 1; i <= n; i++) out = out (i > 1 ? " " : "") sprintf("%.2f", int(v[i] * 100) / 100)
  return out == "" ? "-" : out
}
# Cut, not rounded, to two decimals, so a ratio shown as the goal meets it.
function shown(r) { return r == "" ? "-" : sprintf("%.2fx", int(r * 100) / 100) }
function verdict(ok) { return ok == "" ? "-" : (ok ? "yes" : "NO") }
function row(c1, c2, c3, c4, c5, c6, c7, c8) {
  printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", c1, c2, c3, c4, c5, c6, c7, c8
}
function ceilingRow(c1, c2, c3, c4, c5, c6, c7) { printf "| %s | %s | %s | %s | %s | %s | %s |\n", c1, c2, c3, c4, c5, c6, c7 }

FILENAME ~ /runs/ {
  key = $1 SUBSEP $2
  rps[key] = rps[key] " " $5
  roundRps[$1, $2, $3] = $5
  if ($3 > lastRound) lastRound = $3
  if ($7 > 0) p99[key] = p99[key] " " $7  # wrk reports 0 when it kept no latency samples
  if ($1 == A) {
    answered += $4; logged += $10; malformed += $11
    if ($10 < $4 || $10 > $4 + $12) outOfBound++
  }
  if (($1 == A || $1 == B) && ($8 > 0 || $9 > 0)) clientErrors[$2] = 1
  errors[key] += $8 + $9
  next
}
FILENAME ~ /memory/ { rss[$1 SUBSEP $2] = $3; if ($1 == A) heldSteps[++steps] = $2; next }
FILENAME ~ /storm\.tsv$/ { firstMax[$1, $2] = firstMax[$1, $2] " " $4; next }

# The locked ceiling every scenario's req/s is held against, when it ran.
function lockedCeiling(    k, i, above) {
  k = split(ceilings, above, " ")
  for (i = 1; i <= k; i++) if (above[i] == "bare-epoll-lock") return above[i]
  return ""
}

END {
  n = split(scenarios, names, " ")
  row("scenario", A " req/s", (B == "" ? "-" : B " req/s"), "ratio", A " p99", (B == "" ? "-" : B " p99"), "goal", "met")
  row("---", "---:", "---:", "---:", "---:", "---:", "---", "---")
  printf "scenario %s %s\n", A, (B == "" ? "none" : B) > (datadir "/throughput.dat")
  L = lockedCeiling()
  for (i = 1; i <= n; i++) {
    s = names[i]
    ra = median(rps[A, s]); rb = median(rps[B, s]); pa = median(p99[A, s]); pb = median(p99[B, s])
    r = pairedRatio(A, B, s)
    storm = s ~ /^storm-[0-9]+$/
    if (storm) {
      # A fresh process: its tail over the first seconds and its slowest first answer count, not its req/s.
      fa = median(firstMax[A, s]); fb = median(firstMax[B, s])
      goal = "p99 <=, slowest first answer <="
      ok = pa == "" || pb == "" ? "" : (pa <= pb && fa <= fb)
    } else if (s ~ /^storm-[0-9]+-warm$/) {
      goal = "- (the same storm again, once warm)"
      ok = ""
    } else {
      need = s ~ /^pipeline/ ? 2 : 1
      rl = L == "" ? "" : pairedRatio(A, L, s)
      goal = ">= " (need == 1 ? "" : need "x ") B (L == "" ? "" : ", >= 0.95x " L) (pa == "" || pb == "" ? "" : ", p99 <=")
      ok = r == "" ? "" : (r >= need && (rl == "" || rl >= 0.95) && (pa == "" || pb == "" || pa <= pb))
    }
    if (s in clientErrors) goal = goal " (client errors: " A " " errors[A, s] + 0 (B == "" ? "" : ", " B " " errors[B, s] + 0) ")"
    row(s, grouped(ra) spread(rps[A, s], ra), grouped(rb) spread(rps[B, s], rb), shown(r), latency(pa), latency(pb), goal, verdict(ok))
    if (storm)
      row(s " slowest first answer", "-", "-", shown(ratio(fa, fb)), latency(fa), latency(fb), "<= " B, verdict(ok == "" ? "" : fa <= fb))
    if (s !~ /^storm/)
      printf "%s %s %s\n", s, (ra == "" ? 0 : ra), (rb == "" ? 0 : rb) >> (datadir "/throughput.dat")
    if (s == "keepalive-64") { ka[A] = ra; ka[B] = rb }
    if (s == "conns-10000") { tenk[A] = ra; tenk[B] = rb }
  }
  sa = ratio(tenk[A], ka[A]); sb = ratio(tenk[B], ka[B])
  # Where the host itself loses more than 15% at 10,000 connections, the locked ceiling shows it:
  # then what counts is keeping within 0.95x of the ceiling's own fall.
  sl = L == "" ? "" : ratio(median(rps[L, "conns-10000"]), median(rps[L, "keepalive-64"]))
  row("10,000 vs 64 connections", shown(sa), shown(sb), "-", "-", "-",
      ">= 0.85x of own 64" (sl == "" ? "" : ", or >= 0.95x " L "'s " shown(sl)),
      verdict(sa == "" ? "" : sa >= 0.85 || (sl != "" && sa >= 0.95 * sl)))

  ma = rss[A, 0]; mb = rss[B, 0]
  row("RSS right after start", (ma == "" ? "-" : sprintf("%.2f MiB", ma / 1024)), (mb == "" ? "-" : sprintf("%.2f MiB", mb / 1024)),
      shown(ratio(ma, mb)), "-", "-", "<= 2.5 MiB", verdict(ma == "" ? "" : ma <= 2560))
  top = heldSteps[steps]
  if (top > 0) {
    ca = rss[A, top] == "" ? "" : (rss[A, top] - ma) * 1024 / top
    cb = rss[B, top] == "" ? "" : (rss[B, top] - mb) * 1024 / top
    row("RSS per idle connection (" grouped(top) " held)", (ca == "" ? "-" : sprintf("%.0f B", ca)), (cb == "" ? "-" : sprintf("%.0f B", cb)),
        shown(ratio(ca, cb)), "-", "-", "<= 128 B", verdict(ca == "" ? "" : ca <= 128))
  }
  printf "held %s %s\n", A, (B == "" ? "none" : B) > (datadir "/memory.dat")
  for (i = 1; i <= steps; i++) {
    h = heldSteps[i]
    printf "%s %.3f %s\n", h, rss[A, h] / 1024, (rss[B, h] == "" ? "NaN" : sprintf("%.3f", rss[B, h] / 1024)) >> (datadir "/memory.dat")
  }

  logText = grouped(logged) " lines for " grouped(answered) " answered, " malformed " malformed, " (outOfBound + 0) " runs off count"
  logOk = malformed == 0 && outOfBound == 0
  if (straceLines != "") {
    logText = logText "; strace: " straceWrites " writes to fd 2 for " straceLines " lines"
    logOk = logOk && straceWrites == straceLines && straceLines > 0
  }
  row(A " log lines under load", logText, "-", "-", "-", "-", "one well-formed line per request, one write(2) each", verdict(answered == "" ? "" : logOk))

  k = split(ceilings, above, " ")
  if (k > 0) {
    print ""
    ceilingRow("ceiling", "scenario", "req/s", "p99", "ceiling / " B, A " / ceiling", "by round")
    ceilingRow("---", "---", "---:", "---:", "---:", "---:", "---")
  }
  for (j = 1; j <= k; j++) {
    C = above[j]
    for (i = 1; i <= n; i++) {
      s = names[i]
      if (s ~ /^storm/) continue  # storms are measured on the two servers compared only
      rc = median(rps[C, s])
      ceilingRow(C, s, grouped(rc) spread(rps[C, s], rc), latency(median(p99[C, s])),
                 shown(pairedRatio(C, B, s)), shown(pairedRatio(A, C, s)), shownList(roundRatios(A, C, s)))
    }
  }
}
