#!/usr/bin/env bash
# bench/run-e2e.sh [SIZE_MB] — `nimbrel run` from start to the job's stream,
# next to `zip -r -q -6` followed by `curl -F` of the result.
#
# Builds a release nimbrel, generates a deterministic mixed workdir of SIZE_MB
# (default 1024) with the shared make-workdir.sh, and starts a local sink on
# 127.0.0.1 that reads the whole upload and answers at once with a short job
# stream. Then, RUNS times in turn (default 3), it times
#   - `nimbrel run true` in the workdir until the stream's first line arrives
#     (the stream is three lines sent at once, so this is the whole run), and
#   - `sh -c 'zip -r -q -6 -y A . && curl -F ... A'` against the same sink,
# and prints each pair's wall times, their ratio and the median ratio. Checks
# that the sink received a body for every request and that no archive is left
# behind.
#
# Env: MAKE_WORKDIR (path to make-workdir.sh), BENCH_TMP (scratch parent dir,
# default $TMPDIR or /tmp; needs about 2 x SIZE_MB free), BUILD_DIR, RUNS, TREE (an
# existing workdir to run in instead of generating one; left as it is).
set -euo pipefail
SIZE_MB=${1:-1024}
RUNS=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bench_name=run-e2e.sh
. "$here/lib.sh"

make_workdir=$(bench_make_workdir)
bench_need curl python3 zip

build=${BUILD_DIR:-$repo/build/bench}
echo "== building a release nimbrel in $build"
bench_release "$build" nimbrel
nimbrel=$build/nimbrel

bench_scratch nimbrel-e2e-bench
tree=$scratch/tree
mkdir -p "$scratch/tmp"

if [ -n "${TREE:-}" ]; then
  tree=$(cd "$TREE" && pwd)
  echo "== running in the existing workdir $tree"
else
  echo "== generating a ${SIZE_MB} MB workdir"
  "$make_workdir" "$SIZE_MB" "$tree"
fi
tar cf - -C "$tree" . >/dev/null  # warm the page cache

# The sink reads each request body to its end and notes its size in
# "received", then streams a short job log.
bench_sink count "$scratch/received"
bench_session "$scratch/home"

now() { date +%s.%N; }

# Times `nimbrel run` until its first stream line reaches standard output.
time_nimbrel() {
  rm -f "$scratch/first"
  local start end
  start=$(now)
  (cd "$tree" && env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" \
    NCP_URL="http://127.0.0.1:$port" "$nimbrel" run true 2>"$scratch/nimbrel.err") |
    while IFS= read -r line; do
      # nimbrel's own log lines (INFO:, WARNING: ...) share standard output;
      # the clock stops at the first line of the job's stream.
      case "$line" in
        INFO:* | WARNING:* | ERROR:* | DEBUG:*) ;;
        *) if [ ! -e "$scratch/first" ]; then now >"$scratch/first"; fi ;;
      esac
      printf '%s\n' "$line" >>"$scratch/nimbrel.out"
    done
  [ -z "$(ls -A "$scratch/tmp")" ] || { echo "run-e2e.sh: archive left in TMPDIR" >&2; exit 1; }
  [ -e "$scratch/first" ] || { echo "run-e2e.sh: no stream line from nimbrel run" >&2; cat "$scratch/nimbrel.out" >&2; exit 1; }
  end=$(cat "$scratch/first")
  grep -q "Job completed successfully" "$scratch/nimbrel.out" ||
    { echo "run-e2e.sh: nimbrel run failed" >&2; cat "$scratch/nimbrel.out" "$scratch/nimbrel.err" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

time_peer() {
  local start end
  rm -f "$scratch/peer.zip"
  start=$(now)
  (cd "$tree" && zip -r -q -6 -y "$scratch/peer.zip" . &&
    curl -sS -o /dev/null -F "run=true" -F "zip_file=@$scratch/peer.zip;type=application/octet-stream" \
      "http://127.0.0.1:$port/api/v1/run/")
  end=$(now)
  rm -f "$scratch/peer.zip"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

echo "== $RUNS runs each, in turn; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %22s %22s %8s\n' run "nimbrel run (s)" "zip + curl -F (s)" ratio
ratios=()
for i in $(seq "$RUNS"); do
  : >"$scratch/nimbrel.out"
  n=$(time_nimbrel)
  c=$(time_peer)
  r=$(awk -v a="$c" -v b="$n" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$r")
  printf '%-4s %22s %22s %7sx\n' "$i" "$n" "$c" "$r"
done
while read -r size; do
  [ "$size" -gt 0 ] || { echo "run-e2e.sh: the sink received an empty body" >&2; exit 1; }
done <"$scratch/received"
echo "median speed-up (zip + curl -F over nimbrel run): $(printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')x; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
