#!/usr/bin/env bash
# The long fuzzing campaign: every fuzzer in parallel jobs, then its corpus minimised back into the repository.
# Usage: tests/fuzz/long.sh FUZZ_DIR   (FUZZ_RUNS executions per job, FUZZ_RUNS_<fuzzer> for one
# fuzzer, FUZZ_JOBS jobs per fuzzer, FUZZ_MAX_LEN the longest input, FUZZ_LONG_SECONDS the cap
# per job); figures go to FUZZ_DIR/long/summary.txt.
set -euo pipefail

fuzz_dir=$1
runs=${FUZZ_RUNS:-20000000}
jobs=${FUZZ_JOBS:-3}
max_len=${FUZZ_MAX_LEN:-1024}
cap=${FUZZ_LONG_SECONDS:-3600}
source_dir=$(cd "$(dirname "$0")" && pwd)
long="$fuzz_dir/long"
rm -rf "$long"
mkdir -p "$long"

# One fuzzer's jobs on a work corpus seeded from the committed one; a job's log per job.
run_fuzzer() {
  local name=$1 work="$long/$1" own="FUZZ_RUNS_$1"
  local runs=${!own:-$runs}
  mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
  cp "$source_dir/corpus/$name/"* "$work/corpus/"
  local start=$SECONDS
  (cd "$work/logs" && "$fuzz_dir/tests/fuzz/$name" -jobs="$jobs" -workers="$jobs" -runs="$runs" \
    -max_len="$max_len" -max_total_time="$cap" -timeout=10 -print_final_stats=1 -dict="$source_dir/http.dict" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >/dev/null 2>&1) || true
  echo $((SECONDS - start)) >"$work/seconds"
}

# Minimises the work corpus into a fresh directory and puts it in place of the committed one.
minimise() {
  local name=$1 work="$long/$1"
  rm -rf "$work/merged"
  mkdir -p "$work/merged"
  "$fuzz_dir/tests/fuzz/$name" -merge=1 -dict="$source_dir/http.dict" "$work/merged" \
    "$source_dir/corpus/$name" "$work/corpus" "$work/artifacts" >"$work/merge.log" 2>&1
  # A hand-written seed that survives keeps its name instead of its hash.
  local seed hashed named
  for seed in "$source_dir/corpus/$name"/*; do
    hashed="$work/merged/$(sha1sum <"$seed" | cut -d' ' -f1)"
    named="$work/merged/$(basename "$seed")"
    if [ -f "$hashed" ] && [ "$hashed" != "$named" ]; then mv "$hashed" "$named"; fi
  done
  rm -rf "$source_dir/corpus/$name"
  cp -r "$work/merged" "$source_dir/corpus/$name"
  "$fuzz_dir/tests/fuzz/$name" -runs=0 "$source_dir/corpus/$name" >"$work/replay.log" 2>&1
}

# One line of figures per fuzzer from its jobs' final stats and the replay of the minimised corpus.
summarise() {
  local name=$1 work="$long/$1"
  local executions cov ft files bytes crashes
  executions=$(cat "$work"/logs/fuzz-*.log | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  read -r cov ft < <(grep -h -E '^#[0-9]+[[:space:]]+DONE' "$work"/logs/fuzz-*.log |
    awk '{for (i = 1; i < NF; i++) {if ($i == "cov:" && $(i+1) > c) c = $(i+1); if ($i == "ft:" && $(i+1) > f) f = $(i+1)}} END {print c + 0, f + 0}')
  local replay
  replay=$(grep -E 'INITED' "$work/replay.log" | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/')
  files=$(find "$source_dir/corpus/$name" -type f | wc -l)
  bytes=$(cat "$source_dir/corpus/$name"/* | wc -c)
  crashes=$(find "$work/artifacts" -type f | wc -l)
  printf '%-14s %12s execs %6ss  final job cov %s ft %s  minimised corpus %s files %s bytes (%s)  findings %s\n' \
    "$name" "$executions" "$(cat "$work/seconds")" "$cov" "$ft" "$files" "$bytes" "$replay" "$crashes"
}

names=()
for fuzzer in "$fuzz_dir"/tests/fuzz/*_fuzz; do names+=("$(basename "$fuzzer")"); done
for name in "${names[@]}"; do run_fuzzer "$name" & done
wait
for name in "${names[@]}"; do minimise "$name"; done
for name in "${names[@]}"; do summarise "$name"; done | tee "$long/summary.txt"
found=$(find "$long"/*/artifacts -type f | wc -l)
if [ "$found" -gt 0 ]; then
  echo "fuzz-long: $found findings under $long/*/artifacts" >&2
  exit 1
fi
