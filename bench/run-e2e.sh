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
# LATENCY_MS (a round trip) and RATE_MBIT put bench/relay.py in front of the
# sink, as a link with LATENCY_MS / 2 each way and a bandwidth cap; nimbrel and
# curl both go through it. The peer is then `curl -F` alone, sending an archive
# made once by `zip -r -q -6 -y` before the timed runs, and the ratio is
# nimbrel's time over curl's: how much packing adds to what the link needs.
#
# Env: MAKE_WORKDIR (path to make-workdir.sh), BENCH_TMP (scratch parent dir,
# default $TMPDIR or /tmp; needs about 2 x SIZE_MB free), BUILD_DIR, RUNS, TREE (an
# existing workdir to run in instead of generating one; left as it is), NIMBREL
# (a nimbrel binary to run instead of building one), LATENCY_MS, RATE_MBIT.
set -euo pipefail
SIZE_MB=${1:-1024}
RUNS=${RUNS:-3}
LATENCY_MS=${LATENCY_MS:-} RATE_MBIT=${RATE_MBIT:-}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bench_name=run-e2e.sh
. "$here/lib.sh"

make_workdir=$(bench_make_workdir)
bench_need curl python3 zip

if [ -n "${NIMBREL:-}" ]; then
  [ -x "$NIMBREL" ] || bench_die "$NIMBREL is not an executable"
  nimbrel=$(cd "$(dirname "$NIMBREL")" && pwd)/$(basename "$NIMBREL")
  echo "== using $nimbrel"
else
  build=${BUILD_DIR:-$repo/build/bench}
  echo "== building a release nimbrel in $build"
  bench_release "$build" nimbrel
  nimbrel=$build/nimbrel
fi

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

# Where both clients send: the sink itself, or the relay in front of it.
link_port=$port
if [ -n "$LATENCY_MS$RATE_MBIT" ]; then
  bench_relay "$port" "$(awk -v l="${LATENCY_MS:-0}" 'BEGIN { print l / 2 }')" "${RATE_MBIT:-0}"
  link_port=$relay_port
  bench_link
  # The peer's archive, made once and not timed: over a link the question is
  # what packing adds to the transfer, not how fast zip packs.
  (cd "$tree" && zip -r -q -6 -y "$scratch/peer.zip" .)
  zip_bytes=$(stat -c %s "$scratch/peer.zip")
  echo "== the peer sends a ready archive of $zip_bytes bytes (zip -r -q -6 -y, made once, not timed)$(
    [ -z "$RATE_MBIT" ] || awk -v b="$zip_bytes" -v r="$RATE_MBIT" 'BEGIN { printf "; the cap alone needs %.2fs for it", b * 8 / (r * 1e6) }')"
fi

now() { date +%s.%N; }

# Times `nimbrel run` until its first stream line reaches standard output.
time_nimbrel() {
  rm -f "$scratch/first"
  local start end
  start=$(now)
  (cd "$tree" && env -i PATH="$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" \
    NCP_URL="http://127.0.0.1:$link_port" "$nimbrel" run true 2>"$scratch/nimbrel.err") |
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
  if [ "$link_port" != "$port" ]; then
    start=$(now)
    curl -sS -o /dev/null -F "run=true" -F "zip_file=@$scratch/peer.zip;type=application/octet-stream" \
      "http://127.0.0.1:$link_port/api/v1/run/"
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
    return
  fi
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
if [ "$link_port" != "$port" ]; then
  printf '%-4s %22s %26s %13s\n' run "nimbrel run (s)" "curl -F ready zip (s)" "nimbrel/curl"
else
  printf '%-4s %22s %22s %8s\n' run "nimbrel run (s)" "zip + curl -F (s)" ratio
fi
ratios=()
for i in $(seq "$RUNS"); do
  : >"$scratch/nimbrel.out"
  n=$(time_nimbrel)
  c=$(time_peer)
  if [ "$link_port" != "$port" ]; then
    r=$(awk -v a="$c" -v b="$n" 'BEGIN { printf "%.2f", b / a }')
    printf '%-4s %22s %26s %12sx\n' "$i" "$n" "$c" "$r"
  else
    r=$(awk -v a="$c" -v b="$n" 'BEGIN { printf "%.2f", a / b }')
    printf '%-4s %22s %22s %7sx\n' "$i" "$n" "$c" "$r"
  fi
  ratios+=("$r")
done
while read -r size; do
  [ "$size" -gt 0 ] || { echo "run-e2e.sh: the sink received an empty body" >&2; exit 1; }
done <"$scratch/received"
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
if [ "$link_port" != "$port" ]; then
  echo "median nimbrel/curl (nimbrel run over curl -F of the ready zip): ${median}x; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
else
  echo "median speed-up (zip + curl -F over nimbrel run): ${median}x; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
